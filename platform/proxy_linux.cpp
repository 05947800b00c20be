#include "platform/proxy.h"

namespace platform {

// The environment's https_proxy, no_proxy and the rest are the settings here,
// and libcurl reads them for each transfer.
std::optional<SystemProxy> systemProxyFor(const std::string&) {
    return std::nullopt;
}

}  // namespace platform
