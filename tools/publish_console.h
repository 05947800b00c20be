#pragma once
// What every subcommand of the publisher shares: where its messages go, and
// where it keeps its own records of an OUT folder.
#include <filesystem>
#include <ostream>

namespace publisher {

// Where messages go: progress and the summary to out, each error or warning
// as one line to err.
struct Console {
    std::ostream& out;
    std::ostream& err;
    bool terminal = false;  // out is a terminal: progress redraws one line
};

// The publisher's own records of an OUT folder: never content, so kept in
// one folder that the shipped web server rules refuse to serve and an upload
// leaves out (a name beginning with a dot). Everything the publisher
// remembers of OUT lies there and nowhere else.
inline constexpr char privateFolderName[] = ".publisher";
inline constexpr char cacheFileName[] = "cache.json";          // what `publisher game` remembers of its files
inline constexpr char lockFileName[] = "lock";                 // stays there, empty
inline constexpr char signedFileName[] = "signed.json";        // the releases `publisher release` signed
inline constexpr char addressesFileName[] = "addresses.json";  // where the tree is served, as its launchers say
// Where earlier publishers kept the cache and the lock, in OUT itself: a run
// moves them into the private folder.
inline constexpr char oldCacheFileName[] = ".publisher-cache.json";
inline constexpr char oldLockFileName[] = ".publisher-lock";

// OUT/.publisher/<name>.
inline std::filesystem::path privateFile(const std::filesystem::path& out, const char* name) {
    return out / privateFolderName / name;
}

}  // namespace publisher
