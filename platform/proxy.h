#pragma once
// The proxy the system's own settings name for a URL, where the system keeps
// them apart from the environment: on Windows, the Internet Options as WinHTTP
// reads them (a fixed proxy with its bypass list, auto-detection, a PAC
// script). On Linux the settings are the usual environment variables
// (https_proxy, no_proxy, ...), which libcurl reads itself: nothing here.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct SystemProxy {
    // "host:port" or "scheme://host:port", as the system gives it; empty: the
    // system says to go direct.
    std::string proxy;
    // Where the answer came from, for the log.
    std::string source;
    // The proxy may ask for the signed-in user's own credentials (NTLM,
    // Negotiate), which the system hands over itself.
    bool signedInUser = false;
};

// None when the system has no proxy settings of its own (always on Linux).
// May take a moment where a PAC script must be found and run.
std::optional<SystemProxy> systemProxyFor(const std::string& url);

// Of a system proxy list ("host:port", or "http=host:port;https=host:port",
// entries separated by ';' or spaces), the proxy for a URL of this scheme:
// the entry named for it, else the first that names no scheme; empty: none.
std::string proxyForScheme(std::string_view list, std::string_view scheme);
// Whether a bypass list (patterns separated by ';' or spaces, '*' for any
// characters, "<local>" for a name without a dot) names this host.
bool bypassed(std::string_view bypassList, std::string_view host);
// A URL's scheme ("https") and host (no user, port or path), lower case.
std::string urlScheme(std::string_view url);
std::string urlHost(std::string_view url);
// A URL or proxy as the log may show it: without the user and password it may carry.
std::string withoutCredentials(std::string_view url);

}  // namespace platform
