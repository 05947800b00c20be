// The system's proxy settings as the launcher reads them: the Internet
// Options of the current user, as the settings dialog writes them, read
// through WinHTTP and handed to the downloader, which logs the proxy it was
// told and tries it. Wine cannot act as the system's proxy itself; what the
// launcher reads of its registry is asserted here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "base/text.h"
#include "net/downloader.h"
#include "platform/log.h"
#include "platform/proxy.h"
#include "support/temp_dir.h"

namespace {

constexpr wchar_t internetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
constexpr wchar_t connections[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";

// A registry value set for one scope, and what it was put back after.
class RegistryValue {
public:
    RegistryValue(const wchar_t* key_, const wchar_t* name_, DWORD type, const std::vector<BYTE>& data)
        : key(key_), name(name_) {
        HKEY handle = nullptr;
        RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &handle, nullptr);
        DWORD size = 0;
        if (RegQueryValueExW(handle, name, nullptr, &beforeType, nullptr, &size) == ERROR_SUCCESS) {
            before.emplace(size);
            RegQueryValueExW(handle, name, nullptr, &beforeType, before->data(), &size);
        }
        RegSetValueExW(handle, name, 0, type, data.data(), static_cast<DWORD>(data.size()));
        RegCloseKey(handle);
    }
    ~RegistryValue() {
        HKEY handle = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_WRITE, &handle);
        if (before)
            RegSetValueExW(handle, name, 0, beforeType, before->data(), static_cast<DWORD>(before->size()));
        else
            RegDeleteValueW(handle, name);
        RegCloseKey(handle);
    }
    RegistryValue(const RegistryValue&) = delete;
    RegistryValue& operator=(const RegistryValue&) = delete;

private:
    const wchar_t* key;
    const wchar_t* name;
    DWORD beforeType = REG_NONE;
    std::optional<std::vector<BYTE>> before;
};

std::vector<BYTE> dword(DWORD value) {
    return {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8), static_cast<BYTE>(value >> 16),
            static_cast<BYTE>(value >> 24)};
}
std::vector<BYTE> wideText(const std::wstring& text) {
    const BYTE* bytes = reinterpret_cast<const BYTE*>(text.c_str());
    return std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t));
}

// The settings dialog's record of a connection: a fixed proxy, its bypass
// list, no script, no auto-detection.
std::vector<BYTE> connectionSettings(const std::string& proxy, const std::string& bypass) {
    constexpr DWORD settingsVersion = 0x46, direct = 1, namedProxy = 2;
    std::vector<BYTE> blob;
    auto add = [&blob](const std::vector<BYTE>& bytes) { blob.insert(blob.end(), bytes.begin(), bytes.end()); };
    auto text = [&](const std::string& value) {
        add(dword(static_cast<DWORD>(value.size())));
        blob.insert(blob.end(), value.begin(), value.end());
    };
    add(dword(settingsVersion));
    add(dword(1));  // how many times they were changed
    add(dword(direct | namedProxy));
    text(proxy);
    text(bypass);
    text("");  // the script's address
    blob.resize(blob.size() + 32, 0);
    return blob;
}

}  // namespace

TEST(Windows, TheSystemsProxySettingsAreReadLoggedAndTried) {
    const std::string proxy = "proxy.corp.invalid:3128";
    const std::string bypass = "<local>;*.intra.test";
    RegistryValue enabled(internetSettings, L"ProxyEnable", REG_DWORD, dword(1));
    RegistryValue server(internetSettings, L"ProxyServer", REG_SZ, wideText(base::toWide(proxy)));
    RegistryValue override_(internetSettings, L"ProxyOverride", REG_SZ, wideText(base::toWide(bypass)));
    RegistryValue record(connections, L"DefaultConnectionSettings", REG_BINARY, connectionSettings(proxy, bypass));

    struct Case {
        const char* url;
        const char* proxy;  // empty: direct
        const char* source;
    };
    const Case cases[] = {
        {"https://content.kestrelon.test/kzpnew/launcher/manifest.json", "proxy.corp.invalid:3128", "Internet Options"},
        {"https://files.intra.test/x", "", "Internet Options (bypassed)"},
        {"https://intranet/x", "", "Internet Options (bypassed)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        std::optional<platform::SystemProxy> read = platform::systemProxyFor(c.url);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->proxy, c.proxy);
        EXPECT_EQ(read->source, c.source);
        EXPECT_TRUE(read->signedInUser);
    }

    // The downloader logs the proxy it was told once per host and goes
    // through it: a proxy whose name does not resolve fails as the proxy's.
    TempDir logs;
    {
        Logger logger(base::wideFromPath(logs / "Log.txt"));
        net::Downloader downloader({}, net::TransferTimeouts{5, 2, 1}, &logger);
        for (int i = 0; i < 2; ++i) {
            net::Transfer transfer =
                downloader.fetch(cases[0].url, nullptr, nullptr, 1000, net::TransferKind::Document);
            EXPECT_FALSE(transfer.complete);
            EXPECT_EQ(transfer.proxyFault, net::ProxyFault::Failed) << transfer.error;
        }
    }
    // A proxy that takes no connection fails as the proxy's too.
    {
        RegistryValue refusing(connections, L"DefaultConnectionSettings", REG_BINARY,
                               connectionSettings("127.0.0.1:1", bypass));
        net::Downloader downloader({}, net::TransferTimeouts{5, 2, 1});
        net::Transfer transfer = downloader.fetch(cases[0].url, nullptr, nullptr, 1000, net::TransferKind::Document);
        EXPECT_EQ(transfer.proxyFault, net::ProxyFault::Failed) << transfer.error;
    }
    const std::string log = readText(logs / "Log.txt");
    const std::string line = "Proxy: proxy.corp.invalid:3128 for https://content.kestrelon.test (Internet Options)";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos) << log;
}
