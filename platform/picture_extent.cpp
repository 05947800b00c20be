// Apart from the decode, so that a program which only checks pictures (the
// publisher) links no pixel store of the system's.
#include <webp/decode.h>

#include "platform/graphics.h"

namespace platform {

std::optional<Extent> webpExtent(std::span<const std::uint8_t> bytes) {
    int width = 0, height = 0;
    if (bytes.empty() || !WebPGetInfo(bytes.data(), bytes.size(), &width, &height) || width <= 0 || height <= 0)
        return std::nullopt;
    return Extent{width, height};
}

bool fitsWithin(Extent picture, Extent largest) {
    return picture.width <= largest.width && picture.height <= largest.height;
}

}  // namespace platform
