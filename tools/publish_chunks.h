#pragma once
// Large files in chunks on the server (update/chunk_list.h): the chunk store a
// run adds to, the cutting of one file's content as it is read, its list, and
// the store's pruning.
//
// The store is content-addressed: a .kzc already there under a chunk's name
// is that chunk and is reused, so a release writes only the chunks no earlier
// one had. Like a .kzp, every new .kzc and .kzl is written to a temporary and
// renamed into place in the rename phase (see publisher.h). A file of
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
#include "update/chunk_list.h"
#include "update/manifest.h"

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
    // prove: a .kzc there is reused only once it decodes to the chunk
    // (--rehash); otherwise its name and a length the chunk can have suffice.
    ChunkStore(std::filesystem::path out, bool prove);

    // The .kzc length of a chunk this run has written.
    std::optional<std::uint32_t> find(std::uint64_t hash) const;
    // Notes a chunk just written to `temporary` (beside its final name).
    // Another thread may have written the same chunk first: its length is
    // then the one returned and this temporary is removed.
    std::uint32_t add(std::uint64_t hash, std::uint32_t size, const std::filesystem::path& temporary);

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
    const bool prove;

private:
    // Only the chunks written are kept, and of each only the temporary's
    // name: a first publish of many gigabytes writes millions.
    struct Stored {
        std::uint32_t size = 0;
        std::filesystem::path::string_type temporary;  // its name, in the chunk's folder; empty once placed
    };
    std::filesystem::path temporaryOf(std::uint64_t hash, const Stored& chunk) const;
    void discardTemporaries();  // under the mutex

    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Stored> stored;
};

// A file's list as the manifest names it, and where it waits for the rename
// phase.
struct WrittenList {
    ListedChunks listed;
    std::filesystem::path temporary;  // empty: OUT holds that .kzl already
};

// Cuts one file's content at a time into chunks as it is read and writes each
// chunk the store lacks; one per thread, for zstd's context and the buffers.
class ChunkWriter {
public:
    ChunkWriter(ChunkStore& store, int chunkLevel, int listLevel);
    ~ChunkWriter();
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

    // A new file.
    void start();
    // The next bytes of its content; empty, or the error line.
    std::string feed(const std::uint8_t* data, std::size_t size);
    // The end of its content: the last chunk, then the list, compressed and
    // written to a temporary unless OUT holds it already.
    std::string finish(WrittenList& list);

private:
    std::string add(const std::uint8_t* data, std::size_t size);
    // The .kzc there for this chunk, when it may be reused.
    std::optional<std::uint32_t> reusable(std::uint64_t hash, const std::uint8_t* data, std::size_t size);

    ChunkStore& store;
    const int chunkLevel;
    const int listLevel;
    void* context;  // ZSTD_CCtx
    std::optional<Chunker> chunker;
    ByteBuffer pending;  // the chunk under way, when it spans pieces
    ByteBuffer output;
    ChunkList list;
};

// Whether OUT holds this list as one cut from content of `contentSize` with
// the current limits: there at its size and hash, and readable. Then the
// BLAKE2b-256 of its bytes, which the cache does not keep.
std::optional<CryptoHash> listStands(const std::filesystem::path& out, const ListedChunks& listed,
                                     std::uint64_t contentSize);

// Removes what below OUT/chunks the lists in `kept` do not name: other lists,
// chunks none of them lists, temporaries. Names of any other form stay. Each
// kept list is read first; when one cannot be, nothing is removed and the
// error line comes back.
struct ChunkPrune {
    std::size_t removed = 0;
    std::string error;
};
ChunkPrune pruneChunks(const std::filesystem::path& out, const std::vector<ListedChunks>& kept);

}  // namespace publisher
