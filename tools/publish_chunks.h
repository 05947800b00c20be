#pragma once
// Large files in chunks on the server (content/chunk_list.h): the chunk store a
// run adds to, the cutting of one file's content as it is read, its list, and
// the store's pruning.
//
// The store is content-addressed: a .kzc already there under a chunk's name
// is reused, so a release writes only the chunks no earlier one had. A name
// is an XXH3, which different content can share (made to, or by chance): so
// whenever a cut meets a name again, this run's or an earlier release's, the
// chunk there is decoded and compared byte for byte. Two contents of one name
// are an error naming both files; a .kzc that does not decode to content of
// its name is damaged and written again. Only what is cut is compared, at
// most one more read of the content cut: the chunks of files that are not cut
// again are not read. Like a .kzp, every new .kzc and .kzl is written to a temporary and
// renamed into place in the rename phase (see publish_game.h). A file of
// gigabytes makes a hundred thousand chunks: they are written Cached and
// reach the disk all at once before that phase (platform::syncFiles), not
// one flush each.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/byte_buffer.h"
#include "base/chunker.h"
#include "base/crypto.h"
#include "base/decompress.h"
#include "content/chunk_list.h"
#include "content/manifest.h"

namespace publisher {

// Chunks are small, and a publish at a high --level would spend most of its
// time on them for little: about 16 KiB of content leaves zstd's higher
// levels little to find.
inline constexpr int largestChunkLevel = 3;

// OUT/<chunkListPath>, OUT/<chunkPath>.
std::filesystem::path chunkListFile(const std::filesystem::path& out, std::uint64_t listHash);
std::filesystem::path chunkFile(const std::filesystem::path& out, std::uint64_t chunkHash);

// The chunks of one run: those OUT/chunks holds already, and those the run
// writes, each to a temporary until place(). Any thread.
class ChunkStore {
public:
    // A dry store (publisher game --dry-run) writes nothing: it only counts
    // what a run would write.
    explicit ChunkStore(std::filesystem::path out, bool dry = false);

    // A chunk this run has written: its .kzc length, the file that holds it
    // until place(), and the listed path of the file it was cut from.
    struct Written {
        std::uint32_t size = 0;
        std::filesystem::path file;
        const std::string* from = nullptr;
    };
    std::optional<Written> find(std::uint64_t hash) const;
    // Notes a chunk of `from` just written to `temporary` (beside its final
    // name). Another thread may have written one of that name first: that
    // one is then returned and this temporary is removed.
    Written add(std::uint64_t hash, std::uint32_t size, const std::filesystem::path& temporary,
                const std::string* from);

    // Makes every chunk written reach the disk (platform::syncFiles); empty,
    // or the error line.
    std::string sync() const;
    // Renames every chunk written into place and syncs their folders; empty,
    // or the error line (the temporaries not yet renamed are then removed).
    std::string place();
    void removeTemporaries();

    std::size_t written() const;  // .kzc files
    std::uint64_t writtenBytes() const;

    const std::filesystem::path out;
    const bool dry;

private:
    // Only the chunks written are kept, and of each only the temporary's
    // name: a first publish of many gigabytes writes millions.
    struct Stored {
        std::uint32_t size = 0;
        std::filesystem::path::string_type temporary;  // its name, in the chunk's folder; empty once placed
        const std::string* from = nullptr;
    };
    std::filesystem::path temporaryOf(std::uint64_t hash, const Stored& chunk) const;
    void discardTemporaries();  // under the mutex

    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Stored> stored;
};

// A file's list as the manifest names it, and where it waits for the rename
// phase.
struct WrittenList {
    content::ListedChunks listed;
    std::filesystem::path temporary;  // empty: OUT holds that .kzl already
    bool fresh = false;               // OUT does not hold it: written (or, dry, would be)
};

// Cuts one file's content at a time into chunks as it is read and writes each
// chunk the store lacks; one per thread, for zstd's context and the buffers.
class ChunkWriter {
public:
    ChunkWriter(ChunkStore& store, int chunkLevel, int listLevel);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // A new file, by its listed path, which outlives the run, cut with the
    // limits its content size calls for.
    void start(const std::string& path, std::uint64_t contentSize);
    // The next bytes of its content; empty, or the error line.
    std::string feed(const std::uint8_t* data, std::size_t size);
    // The end of its content: the last chunk, then the list, compressed and
    // written to a temporary unless OUT holds it already.
    std::string finish(WrittenList& list);
    bool dry() const { return store.dry; }

private:
    std::string add(const std::uint8_t* data, std::size_t size);
    // The .kzc length of the chunk there under this name, when it holds these
    // bytes; nothing when there is none or it is damaged. Another content of
    // the name there is the error line `clash`.
    std::optional<std::uint32_t> reusable(std::uint64_t hash, const std::uint8_t* data, std::size_t size,
                                          std::string& clash);

    ChunkStore& store;
    const int chunkLevel;
    const int listLevel;
    void* context;  // ZSTD_CCtx
    std::optional<base::Chunker> chunker;
    base::ByteBuffer pending;  // the chunk under way, when it spans pieces
    base::ByteBuffer output;
    content::ChunkList list;
    const std::string* current = nullptr;  // the file being cut
};

// Whether OUT holds this list as one cut from content of `contentSize` with
// the limits that size calls for now: there at its size and hash, and readable. Then the
// BLAKE2b-256 of its bytes, which the cache does not keep.
std::optional<base::CryptoHash> listStands(const std::filesystem::path& out, const content::ListedChunks& listed,
                                           std::uint64_t contentSize);

// Removes what below OUT/chunks the lists in `kept` do not name: other lists,
// chunks none of them lists, temporaries. Names of any other form stay. Each
// kept list is read first; when one cannot be, nothing is removed and the
// error line comes back.
struct ChunkPrune {
    std::size_t removed = 0;
    std::string error;
};
ChunkPrune pruneChunks(const std::filesystem::path& out, const std::vector<content::ListedChunks>& kept);

}  // namespace publisher
