// The one rule for news addresses: the launcher opens and fetches only what
// it accepts, and the publisher writes only what it accepts.
#include <gtest/gtest.h>

#include "content/content_rules.h"

TEST(WebUrl, NeedsAWebSchemeAHostAndNoBlankOrControlCharacter) {
    struct Case {
        std::string_view url;
        bool web;
    };
    const Case cases[] = {
        {"https://www.kestrelon.test/news/1", true},
        {"HTTP://example.test/", true},
        {"http://example.test", true},
        {"https://localhost:8443/kzpnew/launcher/news-1.webp", true},
        {"https://www.kestrelon.test/\xE0\xB8\x82\xE0\xB9\x88\xE0\xB8\xB2\xE0\xB8\xA7", true},  // UTF-8 as it is
        {"https://a.test/a%20b", true},
        // Each of these starts with a web scheme, yet opens or fetches nothing of the web.
        {"https://", false},
        {"http://", false},
        {"https:///etc/passwd", false},
        {"https://a.test/a b", false},
        {"https://a.test/\t", false},
        {"https://a.test/\n", false},
        {"https://a.test/\x01", false},
        {"https://a.test/\x7F", false},
        {std::string_view("https://a.test/\0x", 17), false},
        // No web scheme at all.
        {" https://a.test/", false},
        {"file:///etc/passwd", false},
        {"C:\\Windows\\System32\\calc.exe", false},
        {"javascript:alert(1)", false},
        {"ms-settings:", false},
        {"https:/missing-slash", false},
        {"ftp://a.test/", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(content::isWebUrl(c.url), c.web) << testing::PrintToString(std::string(c.url));
}
