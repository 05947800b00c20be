/*
 * Checks the text helpers in base: conversion between UTF-8 and wide strings, native paths,
 * splitting and joining of command lines by Windows rules, and escaping for printing. Most tests
 * walk a table of inputs and expected outputs. utf16 builds the wide strings from code units, so
 * the same tables hold for a 16-bit and a 32-bit wchar_t.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/text.h"

using namespace std::string_literals;

namespace {
// A wide string from UTF-16 code units, whatever the width of wchar_t: pairs
// become one unit on 32-bit wchar_t, lone surrogates stay lone.
std::wstring utf16(std::initializer_list<char16_t> units) {
    std::wstring out;
    std::vector<char16_t> v(units);
    for (std::size_t i = 0; i < v.size(); ++i) {
        char32_t c = v[i];
        // Checks that a next unit exists before reading it, so a high surrogate at the end is kept
        // as it is.
        if (sizeof(wchar_t) == 4 && c >= 0xD800 && c <= 0xDBFF && i + 1 < v.size() && v[i + 1] >= 0xDC00 &&
            v[i + 1] <= 0xDFFF) {
            // For D83D DE00: 0x3D << 10 is 0xF400, plus 0x200 is 0xF600, plus 0x10000 is U+1F600.
            // The low half is then skipped.
            c = 0x10000 + ((c - 0xD800) << 10) + (v[i + 1] - 0xDC00);
            ++i;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}
}  // namespace

TEST(Utf, ConvertsBothWays) {
    struct Case {
        std::wstring wide;
        std::string utf8;
    };
    // The s suffix keeps the length of literals with a NUL inside; without it they would end at
    // the first zero.
    const Case cases[] = {
        {L"", ""},
        {L"a\0b"s, "a\0b"s},
        {L"\0"s, "\0"s},
        {L"Kestrelon", "Kestrelon"},
        {utf16({0x00E9}), "\xC3\xA9"},
        {utf16({0x0E02, 0x0E48, 0x0E32, 0x0E27}), "\xE0\xB8\x82\xE0\xB9\x88\xE0\xB8\xB2\xE0\xB8\xA7"},  // Thai
        {utf16({0xD83D, 0xDE00}), "\xF0\x9F\x98\x80"},  // a surrogate pair, one code point
        {utf16({0xFFFF}), "\xEF\xBF\xBF"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base::toUtf8(c.wide), c.utf8);
        EXPECT_EQ(base::toWide(c.utf8), c.wide);
    }
}

TEST(Utf, UnpairedSurrogatesBecomeReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    EXPECT_EQ(base::toUtf8(utf16({'a', 0xD800, 'b'})), "a" + fffd + "b");
    EXPECT_EQ(base::toUtf8(utf16({0xDC00})), fffd);
    EXPECT_EQ(base::toUtf8(utf16({0xDC00, 0xD800})), fffd + fffd);  // reversed pair
    EXPECT_EQ(base::toUtf8(utf16({'x', 0xD83D})), "x" + fffd);      // high surrogate at the end
}

TEST(Utf, IllFormedUtf8BecomesOneReplacementPerMaximalSubpart) {
    const std::wstring r = L"\xFFFD";
    struct Case {
        std::string utf8;
        std::wstring wide;
    };
    // Bytes that could still have begun a valid character share one replacement, as with E0 B8.
    // Bytes that fit no valid sequence get one each: C0 can never start a character, and ED may
    // not be followed by A0. The literal with FF is split in two because the b would otherwise be
    // read as a further hex digit.
    const Case cases[] = {
        {"\x80", r},
        {"a\xC3", L"a" + r},                  // cut short at the end
        {"\xE0\xB8", r},                      // two of three bytes: one replacement
        {"\xC0\xAF", r + r},                  // overlong
        {"\xED\xA0\x80", r + r + r},          // encoded surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
        {"\xFF"
         "b",
         r + L"b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::toWide(c.utf8), c.wide) << testing::PrintToString(c.utf8);
}

TEST(Utf, NativePathRoundTripsNonAscii) {
    std::wstring name = utf16({'m', 'a', 'p', 's', '/', 0x0E02, 0x00E9, '.', 'd', 'a', 't'});
    EXPECT_EQ(base::wideFromPath(base::nativePath(name)), name);
    EXPECT_EQ(base::nativePath(name).filename(), base::nativePath(utf16({0x0E02, 0x00E9, '.', 'd', 'a', 't'})));
}

TEST(CommandLine, SplitsByWindowsRules) {
    struct Case {
        std::wstring line;
        std::vector<std::wstring> args;
    };
    const Case cases[] = {
        {L"", {}},
        {L"prog", {L"prog"}},
        {L"\"C:\\Program Files\\a.exe\" x", {L"C:\\Program Files\\a.exe", L"x"}},
        {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},  // no escapes in the program name
        {L"p a  b\tc ", {L"p", L"a", L"b", L"c"}},
        {L"p \"a b\" c", {L"p", L"a b", L"c"}},
        {L"p a\\\\b \\\"q\\\"", {L"p", L"a\\\\b", L"\"q\""}},
        {L"p \"a\\\\\" b", {L"p", L"a\\", L"b"}},
        {L"p \"\" x", {L"p", L"", L"x"}},
        {L"p \"a\"\"b\"", {L"p", L"a\"b"}},
        {L"p ab\"c d\"e", {L"p", L"abc de"}},
        {L"p --create-update", {L"p", L"--create-update"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::splitCommandLine(c.line), c.args) << base::toUtf8(c.line);
}

TEST(CommandLine, JoinIsUndoneBySplit) {
    // The arguments cover what quoting can get wrong: an empty string, blanks and tabs, quotes,
    // and backslashes at the end, which must be doubled if a closing quote follows. The first is
    // read as a program name, without escapes, so it holds no quote.
    const std::vector<std::wstring> args = {L"/opt/my launcher/launcher",
                                            L"plain",
                                            L"",
                                            L"two words",
                                            L"quote\"inside",
                                            L"trailing\\",
                                            L"back\\\\slash\\\"q",
                                            L"tab\there",
                                            L"\\\\server\\share\\",
                                            L"-x=\"y\""};
    EXPECT_EQ(base::splitCommandLine(base::joinCommandLine(args)), args);
    // The program name is quoted even when it is plain, the other arguments here only where a
    // space requires it.
    EXPECT_EQ(base::joinCommandLine({L"p", L"a", L"b c"}), L"\"p\" a \"b c\"");
}

TEST(Printable, EscapesControlCharactersOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"maps\\harbor.dat", "maps\\harbor.dat"},
        {"\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.dat", "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2.dat"},  // Thai stays
        {"a\x1b[2Jb", "a\\x1b[2Jb"},
        {"line\nforged", "line\\x0aforged"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"del\x7f", "del\\x7f"},
        {"c1\xC2\x9B", "c1\\u009b"},
        {"bad\xFF", "bad\xEF\xBF\xBD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(base::printable(c.in), c.out) << c.out;
}
