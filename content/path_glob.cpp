/*
 * Decides which paths the keep patterns cover. KeepList::add checks a pattern, folds its case and
 * stores it, or records why it was refused. A query folds the path the same way and runs
 * globMatches on the path and its parent folders until a pattern matches, so a kept folder keeps
 * what lies below it. Both separators count as one throughout.
 */
#include "content/path_glob.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"
#include "platform/file.h"

namespace content {

namespace {

bool isSeparator(wchar_t c) {
    return c == L'/' || c == L'\\';
}

// Pattern pieces; `**/` may also match nothing, so that "**/x" finds x at the top too.
enum class Piece { Char, AnyChar, Star, GlobStar, GlobStarSlash };

struct Token {
    Piece piece;
    // Used by Piece::Char alone, with either separator stored as '/'.
    wchar_t c = 0;
};

std::vector<Token> tokens(std::wstring_view pattern) {
    std::vector<Token> out;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        wchar_t c = pattern[i];
        if (c == L'*' && i + 1 < pattern.size() && pattern[i + 1] == L'*') {
            bool slash = i + 2 < pattern.size() && isSeparator(pattern[i + 2]);
            out.push_back({slash ? Piece::GlobStarSlash : Piece::GlobStar});
            i += slash ? 2 : 1;
        } else if (c == L'*') {
            out.push_back({Piece::Star});
        } else if (c == L'?') {
            out.push_back({Piece::AnyChar});
        } else {
            out.push_back({Piece::Char, isSeparator(c) ? L'/' : c});
        }
    }
    return out;
}

// What follows the last separator.
std::wstring_view lastName(std::wstring_view path) {
    // Without a separator this reaches rend, the offset is 0 and the whole path is the name; for
    // "a/b.txt" the offset is 2.
    const auto at = std::find_if(path.rbegin(), path.rend(), isSeparator);
    return path.substr(static_cast<std::size_t>(path.rend() - at));
}

}  // namespace

// Fills one row per token, last token first, so the work is bounded by tokens times characters
// however many stars there are. For "a*" on "ab" the star's row is 1 1 1, then the row of 'a' is 1
// 0 0, and its first cell says the whole text matches.
bool globMatches(std::wstring_view pattern, std::wstring_view text) {
    const std::vector<Token> p = tokens(pattern);
    const std::size_t n = text.size();
    // next[j]: tokens from i+1 on match text from j on; row[j] the same from i.
    std::vector<char> next(n + 1, 0);
    std::vector<char> row(n + 1, 0);
    // With no tokens left, only the empty rest of the text matches.
    next[n] = 1;
    for (std::size_t i = p.size(); i-- > 0;) {
        char slashAhead = 0;  // some '/' at k >= j with tokens i+1.. matching from k+1
        // Runs from the end because the star cases read row[j + 1] of this same row, and
        // slashAhead gathers what lies to the right.
        for (std::size_t j = n + 1; j-- > 0;) {
            wchar_t c = j < n ? (isSeparator(text[j]) ? L'/' : text[j]) : L'\0';
            if (j < n && c == L'/' && next[j + 1])
                slashAhead = 1;
            bool match = false;
            switch (p[i].piece) {
            case Piece::Char: match = j < n && c == p[i].c && next[j + 1]; break;
            case Piece::AnyChar: match = j < n && c != L'/' && next[j + 1]; break;
            case Piece::Star: match = next[j] || (j < n && c != L'/' && row[j + 1]); break;
            case Piece::GlobStar: match = next[j] || (j < n && row[j + 1]); break;
            case Piece::GlobStarSlash: match = next[j] || slashAhead; break;
            }
            row[j] = match ? 1 : 0;
        }
        std::swap(next, row);
    }
    return next[0] != 0;
}

std::string keepPatternProblem(std::string_view utf8) {
    if (utf8.empty())
        return "an empty pattern";
    if (utf8.size() > maxKeepPatternBytes)
        return fmt::format("longer than {} bytes", maxKeepPatternBytes);
    // The cast keeps UTF-8 bytes from 0x80 up from counting as negative, and so as control
    // characters, where char is signed.
    if (std::any_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }))
        return "a control character";
    if (utf8.front() == '/' || utf8.front() == '\\')
        return "an absolute path: a pattern is a path below DataNew";
    if (utf8.find(':') != std::string_view::npos)
        return "a drive or stream (':'): a pattern is a path below DataNew";
    // One separator may end the pattern: that folder.
    std::string_view path = utf8;
    // Just one is taken off: "a//" leaves "a/", whose empty last element is refused below. A lone
    // "/" was refused above, so the path is not empty afterwards.
    if (path.back() == '/' || path.back() == '\\')
        path.remove_suffix(1);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/' && path[i] != '\\')
            continue;
        std::string_view element = path.substr(start, i - start);
        if (element.empty())
            return "a doubled separator";
        if (element == "." || element == "..")
            return "a '.' or '..' element: a pattern is a path below DataNew";
        start = i + 1;
    }
    return {};
}

void KeepList::add(std::string_view utf8) {
    if (given.size() >= maxKeepPatterns)
        return refuse(utf8, fmt::format("more than {} patterns", maxKeepPatterns));
    if (std::string why = keepPatternProblem(utf8); !why.empty())
        return refuse(utf8, why);
    std::wstring folded = platform::windowsCaseKey(base::toWide(utf8));
    const bool folder = isSeparator(folded.back());
    if (folder)
        folded.pop_back();
    // A pattern without any separator is held against the last name alone: "logs" matches "a/logs"
    // too, while "logs/" matches just the "logs" at the top.
    const bool anyDepth = !folder && std::none_of(folded.begin(), folded.end(), isSeparator);
    given.emplace_back(utf8);
    patterns.push_back({std::move(folded), anyDepth});
}

void KeepList::refuse(std::string_view what, std::string_view why) {
    // Counts each refusal, also those past the limit below, which bounds the memory that a long
    // list of bad patterns can take.
    ++refusedTotal;
    if (refusals.size() < maxKeepPatterns)
        refusals.push_back({std::string(what.substr(0, maxKeepPatternBytes)), std::string(why)});
}

bool KeepList::matchesItself(std::wstring_view path) const {
    if (patterns.empty())
        return false;
    const std::wstring folded = platform::windowsCaseKey(path);
    const std::wstring_view name = lastName(folded);
    return std::any_of(patterns.begin(), patterns.end(), [&](const Pattern& pattern) {
        return globMatches(pattern.folded, pattern.anyDepth ? name : std::wstring_view(folded));
    });
}

bool KeepList::keeps(std::wstring_view path) const {
    if (patterns.empty())
        return false;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // Tries each leading folder, then the whole path: with the pattern "logs/", "logs/a/b.txt"
        // is kept at i = 4 by its prefix "logs". Testing i > 0 skips the empty prefix before a
        // leading separator.
        if ((i == path.size() || isSeparator(path[i])) && i > 0 && matchesItself(path.substr(0, i)))
            return true;
    }
    return false;
}

}  // namespace content
