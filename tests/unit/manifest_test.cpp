#include <gtest/gtest.h>

#include "update/manifest.h"

TEST(ManifestHash, ReadsTheSixtyFourBitPatternOfAJsonInteger) {
    struct Case { const char* json; std::optional<std::uint64_t> hash; };
    const Case cases[] = {
        {"0", 0},
        {"9223372036854775807", 0x7FFFFFFFFFFFFFFF},
        {"9223372036854775808", 0x8000000000000000},
        {"18446744073709551615", 0xFFFFFFFFFFFFFFFF},
        {"-1", 0xFFFFFFFFFFFFFFFF},
        {"-9223372036854775808", 0x8000000000000000},
        {"18446744073709551616", std::nullopt},  // beyond 64 bits
        {"-9223372036854775809", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {"\"123\"", std::nullopt},
        {"null", std::nullopt},
        {"[1]", std::nullopt},
    };
    for (const auto& c : cases) {
        rapidjson::Document doc;
        doc.Parse(c.json);
        ASSERT_FALSE(doc.HasParseError()) << c.json;
        EXPECT_EQ(readHash(doc), c.hash) << c.json;
    }
}
