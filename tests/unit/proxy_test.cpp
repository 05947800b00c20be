// How the system's proxy list and bypass list are read, and what the log may
// show of a proxy: the same on every system.
#include <gtest/gtest.h>

#include "platform/proxy.h"

TEST(ProxySettings, TheListsEntryForTheSchemeIsTakenElseTheFirstWithoutOne) {
    struct Case {
        const char* list;
        const char* scheme;
        const char* proxy;
    };
    const Case cases[] = {
        {"proxy.corp.test:3128", "https", "proxy.corp.test:3128"},
        {"http=web.test:80;https=secure.test:443", "https", "secure.test:443"},
        {"HTTPS=secure.test:443 http=web.test:80", "https", "secure.test:443"},
        {"http=web.test:80", "https", ""},
        {"http=web.test:80;any.test:8080;other.test:1", "https", "any.test:8080"},
        {"  ;; ", "https", ""},
        {"", "https", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::proxyForScheme(c.list, c.scheme), c.proxy) << c.list;
}

TEST(ProxySettings, TheBypassListNamesHostsByPatternAndLocalNames) {
    struct Case {
        const char* list;
        const char* host;
        bool bypassed;
    };
    const Case cases[] = {
        {"<local>", "intranet", true},
        {"<local>", "content.kestrelon.test", false},
        {"*.intra.test", "files.intra.test", true},
        {"*.intra.test", "intra.test", false},
        {"*.INTRA.test;10.*", "Files.Intra.Test", true},
        {"*.intra.test 10.*", "10.1.2.3", true},
        {"content.*.test", "content.kestrelon.test", true},
        {"content.kestrelon.test", "content.kestrelon.test.evil", false},
        {"", "intranet", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(platform::bypassed(c.list, c.host), c.bypassed) << c.list << " " << c.host;
}

TEST(ProxySettings, AUrlsPartsAndWhatTheLogShowsOfIt) {
    EXPECT_EQ(platform::urlScheme("HTTPS://Content.Test:8443/x"), "https");
    EXPECT_EQ(platform::urlHost("https://user:pw@Content.Test:8443/x?y"), "content.test");
    EXPECT_EQ(platform::urlHost("https://[::1]:8443/"), "::1");
    EXPECT_EQ(platform::urlHost("proxy.test:3128"), "proxy.test");
    EXPECT_EQ(platform::withoutCredentials("http://kestrel:s3cret@proxy.test:3128"), "http://proxy.test:3128");
    EXPECT_EQ(platform::withoutCredentials("kestrel:s3cret@proxy.test:3128"), "proxy.test:3128");
    EXPECT_EQ(platform::withoutCredentials("https://host.test/a@b/"), "https://host.test/a@b/");
    EXPECT_EQ(platform::withoutCredentials("proxy.test:3128"), "proxy.test:3128");
}
