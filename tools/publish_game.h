#pragma once
// publisher game: OUT/manifest.json, OUT/data/<path>.kzp and, for large
// files, their chunks in OUT/chunks (tools/publish_chunks.h), to serve as the
// game base folder.
//
// Players download while a publish runs, and a path keeps its URL across
// releases, so a changed file cannot be staged under its final name early.
// Every new or changed file is compressed to a temporary beside its final
// one, under a name no other attempt uses (platform::temporaryFor), and so is
// every new chunk and chunk list. Only when all of them are ready are they
// renamed into place (chunks, then lists, then .kzp files), and then
// manifest.json is replaced the same way. Until that rename phase the published folder is as it was: the
// previous manifest is in force and every file it names is intact. A run that
// fails or is killed before then leaves only temporaries, which the next run
// removes. The rename phase is the one window in which a player can meet a
// changed file while holding the previous manifest: its hash does not match,
// the launcher counts that file as failed, and its next run fetches it again
// under the new manifest.
//
// One publisher at a time per OUT folder: a run holds OUT's lock file from
// before its first write or removal there to its end, and a second run is
// refused at once rather than queued behind it. Temporaries are only ever
// created new, never through a link or over a file another writer has open.
//
// A .kzp is reused only when it is proven to be the one published for its
// file: its stamp (size, times and file identity) is the one the cache
// remembers from when it was settled, or else it decodes to the listed
// content. Whatever is not proven is compressed again.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/publish_console.h"

namespace publisher {

// The manifest's "size" is read as a signed 32-bit number. (The content's own
// limit is the launcher's, maxContentSize in base/decompress.h.)
inline constexpr std::uint64_t maxCompressedSize = 0x7FFFFFFF;

struct GameOptions {
    std::filesystem::path source;
    std::filesystem::path out;
    int level = 19;        // zstd level, 1 to 19
    unsigned threads = 0;  // files compressed at once; 0: one per core
    bool prune = false;    // remove the .kzp files, chunk lists and chunks the new manifest does not name
    bool rehash = false;   // the cache is not read: every file is read, every .kzp proven again
    std::vector<std::string> excludes;
    // Everything a run reads, hashes and compresses, to nowhere: what it
    // would write, replace and remove is printed, and nothing is written,
    // OUT's private folder and lock included.
    bool dryRun = false;
    // Files this large are compressed one at a time, by zstd's own threads.
    std::uint64_t multithreadFrom = std::uint64_t{64} << 20;
};

struct GameReport {
    bool ok = false;
    std::size_t files = 0;   // listed in the new manifest
    std::size_t reused = 0;  // their .kzp left as it was
    std::size_t compressed = 0;
    std::size_t removed = 0;        // listed before, not now
    std::size_t pruned = 0;         // .kzp files deleted
    std::uint64_t bytesIn = 0;      // content compressed
    std::uint64_t bytesOut = 0;     // .kzp bytes written
    std::size_t chunks = 0;         // .kzc files written: the chunks no earlier release had
    std::uint64_t chunkBytes = 0;   // their bytes
    std::size_t lists = 0;          // .kzl files written
    std::size_t prunedChunks = 0;   // .kzl and .kzc files deleted
    std::uint64_t uploadBytes = 0;  // what an upload of the run's writes moves (a dry run's estimate is exact)
};

GameReport publishGame(const GameOptions& options, Console& console);

}  // namespace publisher
