#pragma once
// Path patterns: the one glob both programs match paths with (the
// publisher's exclusions, the game manifest's "keep"), and the keep list
// built on it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace content {

// `*` any run of characters within one name, `**` any run across folders
// (`**/` also nothing, so that "**/x" finds x at the top too), `?` one
// character within a name, everything else itself; `\` and `/` both separate
// folders and match each other. Memory grows with the text, not with the
// pattern times the text.
bool globMatches(std::wstring_view pattern, std::wstring_view text);

// How many patterns a manifest's "keep" may carry, and how long each may be
// (bytes of UTF-8). Patterns name a few folders and kinds of file; the bound
// keeps what a hostile manifest can make the removal pass do small.
inline constexpr std::size_t maxKeepPatterns = 64;
inline constexpr std::size_t maxKeepPatternBytes = 256;

// Why a text cannot be a keep pattern (empty, too long, an absolute path, a
// drive or stream, a "." or ".." element, a doubled separator, a control
// character); empty when it can.
std::string keepPatternProblem(std::string_view utf8);

// What the removal pass never removes besides what is listed. A pattern
// ending in a separator names that folder by its path below "DataNew"; one
// without a separator matches a file or folder name at any depth; any other
// matches the whole path below "DataNew". What a pattern matches is kept, and
// if it is a folder everything below it. Letters compare as Windows compares
// names, on every system: keeping more errs on the side of the player.
class KeepList {
public:
    struct Refused {
        std::string pattern;  // as given, cut to maxKeepPatternBytes
        std::string why;
        bool operator==(const Refused&) const = default;
    };

    // Takes a pattern, or refuses it (after maxKeepPatterns, every one).
    void add(std::string_view utf8);
    // Something that is not a pattern where one was expected.
    void refuse(std::string_view what, std::string_view why);

    bool empty() const { return patterns.empty(); }
    // Whether `path` (below "DataNew", either separator) or a folder above it
    // is kept.
    bool keeps(std::wstring_view path) const;
    // Whether `path` itself is matched, its folders not asked: for a walk that
    // never enters a kept folder.
    bool matchesItself(std::wstring_view path) const;

    // The patterns taken, as given.
    const std::vector<std::string>& taken() const { return given; }
    // The first maxKeepPatterns refused, and how many were refused in all.
    const std::vector<Refused>& refused() const { return refusals; }
    std::size_t refusedCount() const { return refusedTotal; }

    bool operator==(const KeepList& other) const {
        return given == other.given && refusals == other.refusals && refusedTotal == other.refusedTotal;
    }

private:
    struct Pattern {
        std::wstring folded;  // in Windows' letter case, a trailing separator dropped
        bool anyDepth;        // matched against each name rather than the whole path
    };
    std::vector<std::string> given;
    std::vector<Pattern> patterns;
    std::vector<Refused> refusals;
    std::size_t refusedTotal = 0;
};

}  // namespace content
