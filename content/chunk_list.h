#pragma once
// Large game files in chunks: the publisher cuts a file's content where its
// bytes say (base/chunker.h), keeps every chunk once in a store named by its
// hash, and lists the file's chunks in order. A launcher that holds an older
// copy cuts that copy the same way, keeps whatever chunks it lists, and
// fetches only the rest. Both programs follow what this file fixes.
//
// On the server, below the game base URL:
//   chunks/<list hash>.kzl           a file's chunk list, one zstd frame
//   chunks/<2 hex>/<chunk hash>.kzc   one chunk, one zstd frame
// Hashes are XXH3-64 in 16 lowercase hex digits: a list's of its .kzl bytes
// as served, a chunk's of its plain bytes. The manifest entry names its list
// by "chunks": {"size", "hash"} (the .kzl's length and hash).
//
// A list's content: "KZCHUNK1", the limits it was cut with (smallest, average,
// largest: u32 each), the content size (u64), the number of chunks (u32); then
// every chunk's hash (u64), every chunk's size, every chunk's .kzc size
// (LEB128 each). Little-endian; columns, so that the sizes compress.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_buffer.h"
#include "base/chunker.h"

namespace content {

// What the publisher cuts large game files with. About 16 KiB a chunk: an
// edit costs little more than itself, and the list about 10 bytes a chunk.
inline constexpr base::ChunkLimits gameChunkLimits{4u << 10, 16u << 10, 64u << 10};

// Files whose content is this large are published in chunks too. Smaller
// ones cost little whole; an asset of a megabyte changed in a small part
// costs a few chunks and its list instead, and the patch pass fetches the
// lists and chunks of many files in one flight.
inline constexpr std::uint64_t chunkedFrom = std::uint64_t{1} << 20;

// The limits a file is cut with, by its content size; each row holds from
// its size up to the next row's. Measured on archives of records (1-256
// KiB, bench/chunk_reuse) of 1, 4 and 16 MiB with 1% of the records changed
// or inserted: averages of 2 to 32 KiB fetch within 1% of the .kzp of one
// another (list included), while below 16 KiB a change costs two to four
// times the chunks, each a request the patch rule counts
// (content/player_cost.h). So one row serves them all; a class of its own
// pays only where its chunks differ. A file that grows into another class
// is cut anew by the publisher (new chunks in the store), while a launcher
// always cuts its copy with the limits the new list names, so it keeps as
// much either way.
struct ChunkingClass {
    std::uint64_t from;
    base::ChunkLimits limits;
};
inline constexpr ChunkingClass chunkingClasses[] = {
    {chunkedFrom, gameChunkLimits},
};
// For content of this size (at least chunkedFrom).
constexpr base::ChunkLimits chunkingFor(std::uint64_t contentSize) {
    base::ChunkLimits limits = chunkingClasses[0].limits;
    for (const ChunkingClass& row : chunkingClasses) {
        if (contentSize >= row.from)
            limits = row.limits;
    }
    return limits;
}
// The largest chunk any class cuts: what a chunk's buffers hold.
constexpr std::uint32_t largestChunking() {
    std::uint32_t largest = 0;
    for (const ChunkingClass& row : chunkingClasses)
        largest = row.limits.largest > largest ? row.limits.largest : largest;
    return largest;
}

// Bounds on what a launcher takes as a list: the .kzl's length, the number of
// chunks (a list in memory costs about 24 bytes a chunk) and the largest
// chunk a list may cut with.
inline constexpr std::uint64_t maxChunkListBytes = std::uint64_t{16} << 20;
inline constexpr std::uint32_t maxChunks = 1u << 20;
inline constexpr std::uint32_t maxChunkSize = 1u << 20;
static_assert(largestChunking() <= maxChunkSize);

struct ChunkList {
    base::ChunkLimits limits = gameChunkLimits;
    std::uint64_t contentSize = 0;
    std::vector<std::uint64_t> hashes;
    std::vector<std::uint64_t> starts;      // of each chunk in the content; one more: contentSize
    std::vector<std::uint32_t> compressed;  // each chunk's .kzc length

    std::size_t count() const { return hashes.size(); }
    std::uint64_t start(std::size_t i) const { return starts[i]; }
    std::uint32_t size(std::size_t i) const { return static_cast<std::uint32_t>(starts[i + 1] - starts[i]); }
    // Appends the next chunk (the writer's side).
    void add(std::uint64_t hash, std::uint32_t size, std::uint32_t compressedSize);
};

// The list's content (before compression).
base::ByteBuffer encodeChunkList(const ChunkList& list);

// Why a list was refused, for the log.
enum class ChunkListError {
    None,
    NotOneFrame,    // not one whole zstd frame declaring a size of at most the bound
    NotAList,       // no such start, or cut short
    BadLimits,      // limits no chunker works with, or chunks larger than maxChunkSize
    TooMany,        // more than maxChunks
    BadSizes,       // a chunk empty or over the largest, sizes not adding up to the content, a .kzc size
                    // no chunk of that size compresses to
    TrailingBytes,  // bytes after the last column
};
std::string_view describe(ChunkListError error);

struct ChunkListRead {
    ChunkListError error = ChunkListError::None;
    ChunkList list;
};
// A .kzl as served: one zstd frame of a list's content.
ChunkListRead readChunkList(const std::uint8_t* data, std::size_t size);
// A list's content, already decompressed.
ChunkListRead parseChunkList(const std::uint8_t* data, std::size_t size);

// The most bytes a chunk's .kzc may have: zstd's bound for its size.
std::uint64_t largestChunkFile(std::uint32_t chunkSize);

// Below the game base folder or URL, with forward slashes.
std::string chunkListPath(std::uint64_t listHash);
std::string chunkPath(std::uint64_t chunkHash);

}  // namespace content
