#pragma once
// The publisher's view of a source folder: every regular file below it that
// the launcher can install as it stands, or the reasons why not.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace publisher {

struct SourceFile {
    std::string path;            // as the manifest lists it: UTF-8, backslash-separated
    std::filesystem::path file;  // where its content is read (through links inside the source)
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // last write time in the file clock's ticks
};

struct SourceScan {
    std::vector<SourceFile> files;      // in the manifest's order: byte order of `path`
    std::vector<std::string> problems;  // one line each, naming the file or folder; sorted
};

// Walks the source, following links that stay inside it. Paths matched by an
// exclusion pattern (content::globMatches) are neither published nor checked:
// a pattern without a separator is matched against each name (a folder's
// name excludes all below it), one with a separator against the whole path
// from the source folder.
SourceScan scanSource(const std::filesystem::path& source, const std::vector<std::string>& excludes);

}  // namespace publisher
