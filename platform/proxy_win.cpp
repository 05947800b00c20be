#include "platform/proxy.h"

#include <windows.h>
#include <winhttp.h>

#include "base/text.h"

namespace platform {

namespace {

// What WinHTTP hands out, freed as it asks.
struct OwnedText {
    LPWSTR text = nullptr;
    ~OwnedText() {
        if (text)
            GlobalFree(text);
    }
    std::string utf8() const { return text ? base::toUtf8(text) : std::string(); }
};

struct Session {
    HINTERNET handle = nullptr;
    ~Session() {
        if (handle)
            WinHttpCloseHandle(handle);
    }
};

// Finding a PAC script (WPAD) and fetching it: each name look-up, connection,
// request and reply within this.
constexpr int scriptWaitMilliseconds = 5000;

// What auto-detection or the PAC script says for url; none when neither
// gives an answer (no script found, or it failed).
std::optional<SystemProxy> scripted(const std::string& url, bool autoDetect, LPWSTR scriptUrl) {
    Session session{WinHttpOpen(L"Kestrelon launcher", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                WINHTTP_NO_PROXY_BYPASS, 0)};
    if (!session.handle)
        return std::nullopt;
    WinHttpSetTimeouts(session.handle, scriptWaitMilliseconds, scriptWaitMilliseconds, scriptWaitMilliseconds,
                       scriptWaitMilliseconds);
    WINHTTP_AUTOPROXY_OPTIONS options{};
    if (scriptUrl) {
        options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl;
    }
    if (autoDetect) {
        options.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // The script's own server may ask who the user is.
    options.fAutoLogonIfChallenged = TRUE;
    WINHTTP_PROXY_INFO info{};
    const std::wstring wideUrl = base::toWide(url);
    if (!WinHttpGetProxyForUrl(session.handle, wideUrl.c_str(), &options, &info))
        return std::nullopt;
    OwnedText proxy{info.lpszProxy}, bypass{info.lpszProxyBypass};
    const char* source = scriptUrl ? "PAC script" : "auto-detected PAC script";
    if (info.dwAccessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY || !proxy.text)
        return SystemProxy{{}, source, true};
    return SystemProxy{proxyForScheme(proxy.utf8(), urlScheme(url)), source, true};
}

}  // namespace

std::optional<SystemProxy> systemProxyFor(const std::string& url) {
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG settings{};
    if (!WinHttpGetIEProxyConfigForCurrentUser(&settings))
        return std::nullopt;
    OwnedText scriptUrl{settings.lpszAutoConfigUrl}, proxy{settings.lpszProxy}, bypass{settings.lpszProxyBypass};
    if (settings.fAutoDetect || scriptUrl.text) {
        if (std::optional<SystemProxy> found = scripted(url, settings.fAutoDetect, scriptUrl.text))
            return found;
    }
    // No script, or none found: the fixed proxy, when one is set.
    if (!proxy.text)
        return std::nullopt;
    if (bypassed(bypass.utf8(), urlHost(url)))
        return SystemProxy{{}, "Internet Options (bypassed)", true};
    return SystemProxy{proxyForScheme(proxy.utf8(), urlScheme(url)), "Internet Options", true};
}

}  // namespace platform
