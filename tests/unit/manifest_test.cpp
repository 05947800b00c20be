/*
 * Checks how a manifest's JSON becomes entries, and how a listed path becomes a local file and a
 * download address. readHash and gameFileUrl are tried alone on tables of inputs. The entry reader
 * is held against a second reader that goes by way of a document tree, so both must agree on odd
 * and broken texts as well as on good ones. resolveEntry comes last and brings the path rules
 * together in one result.
 */
#include <gtest/gtest.h>

#include "base/text.h"
#include "support/tree_manifest.h"
#include "update/manifest.h"

TEST(ManifestHash, ReadsTheSixtyFourBitPatternOfAJsonInteger) {
    struct Case { const char* json; std::optional<std::uint64_t> hash; };
    // A negative number gives its two's complement pattern, so -1 equals 18446744073709551615, and
    // -9223372036854775808 equals 9223372036854775808. The form counts as well as the value: 1.0
    // and 1e3 are whole numbers but are written as reals, and are refused.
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
        // Each text is valid JSON, so an empty result below comes from readHash and not from a
        // failed parse.
        ASSERT_FALSE(doc.HasParseError()) << c.json;
        EXPECT_EQ(readHash(doc), c.hash) << c.json;
    }
}

TEST(GameFileUrl, EscapesOnlyWhatCannotStandForItselfInAPath) {
    struct Case { std::wstring path; std::string url; };
    // A percent sign in a name is escaped like other reserved characters: pct%41 must become
    // pct%2541, since a server would decode pct%41 to pctA and look for another file. Backslashes
    // turn into slashes, while slashes already there stay separators.
    const Case cases[] = {
        {L"maps\\harbor.dat", "https://h.test/g/data/maps/harbor.dat.kzp"},
        {L"sp ace.dat", "https://h.test/g/data/sp%20ace.dat.kzp"},
        {L"q?x=1#f.dat", "https://h.test/g/data/q%3Fx=1%23f.dat.kzp"},
        {L"pct%41.dat", "https://h.test/g/data/pct%2541.dat.kzp"},
        {L"\"<>[]^`{|}\x7f\x01\t.dat", "https://h.test/g/data/%22%3C%3E%5B%5D%5E%60%7B%7C%7D%7F%01%09.dat.kzp"},
        {L"a/b\\c!$&'()*+,;=@~-_.dat", "https://h.test/g/data/a/b/c!$&'()*+,;=@~-_.dat.kzp"},
        {L"\u0E44\u0E17\u0E22 \u0E44\u0E1F\u0E25\u0E4C.dat",  // UTF-8 bytes as they are
         "https://h.test/g/data/\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2%20\xE0\xB9\x84\xE0\xB8\x9F\xE0\xB8\xA5\xE0\xB9\x8C.dat.kzp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(gameFileUrl("https://h.test/g/", c.path), c.url) << c.url;
}

TEST(GameManifestReader, ReadsAsTheDocumentTreeWouldEntryForEntry) {
    const std::string cases[] = {
        R"({"files": [{"path": "a.dat", "hash": 1, "size": 2}, {"path": "b\\c.dat", "hash": -1, "size": -5}]})",
        "\xEF\xBB\xBF" R"({"files": []})",
        R"({"files": [1, "x", null, [], [{"path": "nested"}], {}]})",
        R"({"files": [{"path": "first", "path": "second", "hash": 1.5, "hash": 2, "size": "7", "size": 8}]})",
        R"({"files": [{"path": {"path": "deep"}, "hash": [3], "size": {"size": 4}, "x": [[{"path": "no"}]]}]})",
        R"({"files": [{"path": "nul\u0000cut", "hash": 18446744073709551615, "size": 4294967297}]})",
        R"({"files": [{"hash": 18446744073709551616, "size": 1e3}, {"path": 7}]})",
        R"({"other": {"files": [{"path": "not these"}]}, "files": [{"path": "these"}], "files": 3})",
        R"({"files": 3, "files": [{"path": "the first files counts"}]})",
        R"({"files": {"path": "no array"}})",
        R"({"nofiles": []})",
        R"([{"files": []}])",
        R"("files")",
        R"({"files": [{"path": "a"}]} trailing)",
        R"({"files": [{"path": "a"})",
        R"({"files": [{"path": "-0", "hash": -0, "size": -2147483649}]})",
        R"({"files": [{"path": "a", "chunks": {"size": 10, "hash": -3}}, {"path": "b"}, {"chunks": {"hash": 1, "size": 2}}]})",
        R"({"files": [{"chunks": {"size": 10}}, {"chunks": {"size": "10", "hash": 1}}, {"chunks": [10, 1]}]})",
        R"({"files": [{"chunks": {"size": 1.5, "size": 2, "hash": 3}}, {"chunks": 1, "chunks": {"size": 1, "hash": 1}}]})",
        R"({"files": [{"chunks": {"x": {"size": 1, "hash": 1}, "size": 4, "hash": {"hash": 5}}}, {"chunks": {}}]})",
        R"({"files": [{"x": {"chunks": {"size": 1, "hash": 1}}, "chunks": {"size": 6, "hash": 7, "size": 8}}]})",
        "",
        std::string(100000, '[') + std::string(100000, ']'),
        R"({"files": [)" + std::string(50000, '[') + std::string(50000, ']') + R"(, {"path": "after"}]})",
    };
    // The tree reader's answer is the expected one, so a new case needs only its text. Both must
    // agree on whether there is a result at all, and then on the entries. The bracket cases nest
    // 100,000 and 50,000 deep, where a reader that calls itself once for each level could run out
    // of stack.
    for (const std::string& text : cases) {
        ByteBuffer body(text.begin(), text.end());
        auto tree = readGameManifestAsTree(body);
        auto streamed = readGameManifestAsEntries(body);
        // Only the first 80 characters go into the message, as some cases are 100,000 characters
        // or longer.
        EXPECT_EQ(streamed.has_value(), tree.has_value()) << text.substr(0, 80);
        if (streamed && tree) {
            EXPECT_TRUE(*streamed == *tree) << text.substr(0, 80);
        }
    }
    // The member is read, not only ignored alike.
    const std::string chunked = cases[16];
    // Index 16 counts from zero and means the case with the paths a and b. A case inserted before
    // it shifts the index, and the checks below would then look at another text.
    auto entries = readGameManifestAsEntries(ByteBuffer(chunked.begin(), chunked.end()));
    ASSERT_TRUE(entries && entries->size() == 3);
    // The hash -3 is kept as its unsigned pattern, 0xFFFFFFFFFFFFFFFD. The third entry lists hash
    // before size and still gives size 2 and hash 1, so members go by name and not by order.
    EXPECT_EQ((*entries)[0].chunks, (ListedChunks{10, static_cast<std::uint64_t>(-3)}));
    EXPECT_FALSE((*entries)[1].chunks);
    EXPECT_EQ((*entries)[2].chunks, (ListedChunks{2, 1}));
}

TEST(ResolveEntry, GivesEveryFormOfAListedPathFromOnePlace) {
    struct Case {
        const char* listed;
        bool safe;
        const char* local;  // with '/' for the system's separator
        const char* url;
        bool starter, program;
    };
    // An unsafe path leaves the local path and the address empty, so neither can be used by
    // mistake. a/con.txt stays inside the folder but is refused too, as Windows reserves the name
    // con for a device. The ending .EXE shows that a program is known by its extension in either
    // case.
    const Case cases[] = {
        {"maps\\harbor.dat", true, "DataNew/maps/harbor.dat", "https://h.test/g/data/maps/harbor.dat.kzp", false, false},
        {"VelLauncher.exe", true, "DataNew/VelLauncher.exe", "https://h.test/g/data/VelLauncher.exe.kzp", true, true},
        {"bin/tool.EXE", true, "DataNew/bin/tool.EXE", "https://h.test/g/data/bin/tool.EXE.kzp", false, true},
        {"../outside.dat", false, "", "", false, false},
        {"a/con.txt", false, "", "", false, false},
    };
    for (const Case& c : cases) {
        ResolvedEntry resolved = resolveEntry("https://h.test/g/", c.listed);
        EXPECT_EQ(resolved.listed, c.listed);
        // The listed text and the key are filled in for unsafe entries as well.
        EXPECT_EQ(resolved.key, listedForm(toWide(c.listed))) << c.listed;
        EXPECT_EQ(resolved.safe, c.safe) << c.listed;
        EXPECT_EQ(resolved.local, std::filesystem::path(c.local).make_preferred()) << c.listed;
        EXPECT_EQ(resolved.url, c.url) << c.listed;
        EXPECT_EQ(resolved.starter, c.starter) << c.listed;
        EXPECT_EQ(resolved.program, c.program) << c.listed;
    }
}
