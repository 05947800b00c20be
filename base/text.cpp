/*
 * Converts text between wide strings and UTF-8, and splits and joins Windows command lines. Both
 * converters work code point by code point and put U+FFFD in place of what is ill-formed; the path
 * helpers and printable() build on them. splitCommandLine() and joinCommandLine() mirror each
 * other's backslash and quote rules, so a change to one needs the matching change in the other.
 */
#include "base/text.h"

#include <cstdint>

namespace base {

namespace {

constexpr char32_t replacement = 0xFFFD;

bool isSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// Expects a valid code point; toUtf8() has replaced the others before calling. U+20AC falls in the
// three-byte range and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

void appendWide(std::wstring& out, char32_t c) {
    if constexpr (sizeof(wchar_t) == 2) {
        if (c >= 0x10000) {
            // U+1F600 leaves 0xF600 here: its upper ten bits, 0x3D, give D83D and its lower ten,
            // 0x200, give DE00.
            c -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (c >> 10));
            out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
            return;
        }
    }
    out += static_cast<wchar_t>(c);
}

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t';
}

}  // namespace

std::string toUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<char32_t>(text[i]);
        if constexpr (sizeof(wchar_t) == 2) {
            // A high surrogate is joined only with a low one right behind it: D83D DE00 gives
            // 0x10000 + 0xF400 + 0x200 = U+1F600. Otherwise the next unit is not consumed and gets
            // its own turn.
            if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
                auto low = static_cast<char32_t>(text[i + 1]);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                    ++i;
                }
            }
        }
        // A surrogate still here had no partner. With a 32-bit wchar_t no pairs are joined, so
        // each surrogate is replaced, as is a negative value, which the cast turned into a huge
        // one.
        if (isSurrogate(c) || c > 0x10FFFF)
            c = replacement;
        appendUtf8(out, c);
    }
    return out;
}

std::wstring toWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    std::size_t i = 0;
    while (i < text.size()) {
        std::uint8_t lead = byte(i);
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // Length and the allowed range of the first continuation byte, which
        // rules out overlong forms, surrogates and values past U+10FFFF.
        int length = 0;
        std::uint8_t low = 0x80, high = 0xBF;
        char32_t c = 0;
        // The table of well-formed lead bytes reads as one.
        // clang-format off
        if (lead >= 0xC2 && lead <= 0xDF) { length = 2; c = lead & 0x1F; }
        else if (lead == 0xE0) { length = 3; c = lead & 0x0F; low = 0xA0; }
        else if (lead >= 0xE1 && lead <= 0xEC) { length = 3; c = lead & 0x0F; }
        else if (lead == 0xED) { length = 3; c = lead & 0x0F; high = 0x9F; }
        else if (lead >= 0xEE && lead <= 0xEF) { length = 3; c = lead & 0x0F; }
        else if (lead == 0xF0) { length = 4; c = lead & 0x07; low = 0x90; }
        else if (lead >= 0xF1 && lead <= 0xF3) { length = 4; c = lead & 0x07; }
        else if (lead == 0xF4) { length = 4; c = lead & 0x07; high = 0x8F; }
        // clang-format on
        if (length == 0) {
            // Stray continuation bytes, C0, C1 and F5 to FF begin no well-formed sequence, so each
            // gives a replacement of its own.
            out += static_cast<wchar_t>(replacement);
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        bool complete = true;
        for (int k = 1; k < length; ++k, ++j) {
            if (j >= text.size() || byte(j) < low || byte(j) > high) {
                complete = false;
                break;
            }
            c = (c << 6) | (byte(j) & 0x3F);
            // Only the first continuation byte has a narrowed range; the later ones may be
            // anything from 80 to BF.
            low = 0x80;
            high = 0xBF;
        }
        appendWide(out, complete ? c : replacement);
        // On a broken sequence j stands at the byte that did not fit, which is then read as a new
        // lead: E2 82 41 gives U+FFFD and then "A", so the letter is not swallowed.
        i = j;
    }
    return out;
}

std::filesystem::path nativePath(std::wstring_view text) {
    if constexpr (sizeof(wchar_t) == 2) {
        return std::filesystem::path(text);
    } else {
        std::string utf8 = toUtf8(text);
        // The char8_t string tells the path that the bytes are UTF-8; a plain std::string would be
        // taken in the native narrow encoding.
        return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
    }
}

std::wstring wideFromPath(const std::filesystem::path& path) {
    if constexpr (sizeof(wchar_t) == 2) {
        return path.wstring();
    } else {
        std::u8string utf8 = path.u8string();
        return toWide(std::string(utf8.begin(), utf8.end()));
    }
}

std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> args;
    std::size_t i = 0;
    if (line.empty())
        return args;

    // The program name: no escapes, quotes only delimit.
    std::wstring program;
    if (line[0] == L'"') {
        std::size_t close = line.find(L'"', 1);
        // Without a closing quote the rest of the line is the program name and no arguments
        // follow.
        program = line.substr(1, close == std::wstring_view::npos ? std::wstring_view::npos : close - 1);
        i = close == std::wstring_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && !isBlank(line[i]))
            program += line[i++];
    }
    args.push_back(std::move(program));

    for (;;) {
        while (i < line.size() && isBlank(line[i]))
            ++i;
        if (i >= line.size())
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size() && (quoted || !isBlank(line[i]))) {
            std::size_t slashes = 0;
            while (i < line.size() && line[i] == L'\\') {
                ++slashes;
                ++i;
            }
            if (i < line.size() && line[i] == L'"') {
                // Before a quote, backslashes count in pairs: two give one backslash and leave the
                // quote a delimiter, three give one backslash and a literal quote.
                arg.append(slashes / 2, L'\\');
                if (slashes % 2 == 1) {
                    arg += L'"';
                    ++i;
                } else if (quoted && i + 1 < line.size() && line[i + 1] == L'"') {
                    // "" inside quotes is a literal quote and the quotes go on.
                    arg += L'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                // Backslashes not followed by a quote stand for themselves, as in C:\dir. The run
                // may have ended at a blank or at the end of the line, hence the repeated test
                // before taking a character.
                arg.append(slashes, L'\\');
                if (i < line.size() && (quoted || !isBlank(line[i])))
                    arg += line[i++];
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

std::wstring_view argumentsOf(std::wstring_view line) {
    std::size_t i = 0;
    if (!line.empty() && line[0] == L'"') {
        std::size_t close = line.find(L'"', 1);
        i = close == std::wstring_view::npos ? line.size() : close + 1;
    }
    while (i < line.size() && !isBlank(line[i]))
        ++i;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    // The result points into the caller's text and is valid only as long as that is. With no
    // arguments i equals the size, for which substr() gives an empty view.
    return line.substr(i);
}

std::wstring joinCommandLine(const std::vector<std::wstring>& arguments) {
    std::wstring line;
    for (std::size_t n = 0; n < arguments.size(); ++n) {
        const std::wstring& arg = arguments[n];
        if (n > 0)
            line += L' ';
        if (n == 0) {
            // The program name cannot carry a quote; it is quoted whole.
            line += L'"' + arg + L'"';
            continue;
        }
        // An empty argument has to be written as a pair of quotes, or it would vanish between the
        // blanks when split.
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        line += L'"';
        std::size_t slashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++slashes;
                continue;
            }
            if (c == L'"') {
                // One backslash before a quote becomes three: splitting halves the first two into
                // one, and the third escapes the quote.
                line.append(slashes * 2 + 1, L'\\');
            } else {
                line.append(slashes, L'\\');
            }
            slashes = 0;
            line += c;
        }
        // The closing quote comes next, so trailing backslashes are doubled; a single one would
        // escape that quote and run this argument into the next.
        line.append(slashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

std::string printable(std::string_view utf8) {
    static constexpr char digits[] = "0123456789abcdef";
    std::wstring text;
    for (wchar_t c : toWide(utf8)) {
        auto code = static_cast<unsigned>(c);
        bool c0 = code < 0x20 || code == 0x7F;
        if (!c0 && (code < 0x80 || code > 0x9F)) {
            text += c;
            continue;
        }
        text += c0 ? L"\\x" : L"\\u00";
        text += static_cast<wchar_t>(digits[code >> 4]);
        text += static_cast<wchar_t>(digits[code & 0xF]);
    }
    return toUtf8(text);
}

}  // namespace base
