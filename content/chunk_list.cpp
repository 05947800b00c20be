/*
 * Turns a ChunkList into a list's bytes and back, and builds the server paths of lists and chunks.
 * Encoding works out the exact length first, then writes the header and the columns through
 * Writer. Reading starts in readChunkList, which bounds and decompresses the frame, and goes on in
 * parseChunkList, which takes the fields through a Cursor. Both sides must keep the same field
 * order, as nothing in the bytes marks where a column begins. A refused list comes back as an
 * error beside an empty list, not a half-filled one.
 */
#include "content/chunk_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <zstd.h>

#include "base/decompress.h"

namespace content {

namespace {

constexpr char magic[] = "KZCHUNK1";
// Leaves out the literal's terminating zero: 8 bytes are written and compared, which makes the
// header 32 bytes.
constexpr std::size_t magicSize = sizeof magic - 1;
constexpr std::size_t headerSize = magicSize + 3 * 4 + 8 + 4;

// A list's content is at most this: the header, and per chunk its hash and
// two sizes of at most five bytes each.
constexpr std::uint64_t maxListContent = headerSize + std::uint64_t{maxChunks} * (8 + 5 + 5);

// Writes into a buffer sized beforehand.
struct Writer {
    // Moves on with every byte written and is not checked against the buffer's end, so the buffer
    // must already have room for all that follows.
    std::uint8_t* at;
    void le(std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i)
            *at++ = static_cast<std::uint8_t>(value >> (8 * i));
    }
    // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes 0xAC
    // 0x02, and 0 still takes one byte.
    void varint(std::uint64_t value) {
        while (value >= 0x80) {
            *at++ = static_cast<std::uint8_t>(value | 0x80);
            value >>= 7;
        }
        *at++ = static_cast<std::uint8_t>(value);
    }
    // Must count exactly as varint() writes, since encodeChunkList sizes its buffer by it.
    static std::size_t varintSize(std::uint64_t value) {
        std::size_t size = 1;
        for (; value >= 0x80; value >>= 7)
            ++size;
        return size;
    }
};

class Cursor {
public:
    Cursor(const std::uint8_t* data_, std::size_t size_) : data(data_), size(size_) {}
    std::optional<std::uint64_t> le(int bytes) {
        // The position never passes size, so the subtraction cannot wrap. On a short read the
        // cursor stays where it was.
        if (size - at < static_cast<std::size_t>(bytes))
            return std::nullopt;
        std::uint64_t value = 0;
        for (int i = 0; i < bytes; ++i)
            value |= std::uint64_t{data[at + static_cast<std::size_t>(i)]} << (8 * i);
        at += static_cast<std::size_t>(bytes);
        return value;
    }
    // At most 32 bits' worth, in at most five bytes.
    std::optional<std::uint32_t> varint() {
        std::uint64_t value = 0;
        // The fifth byte lands at shift 28 and can bring in bits up to 34, hence the 64-bit value
        // and the check against UINT32_MAX. Bytes running out, or a fifth byte with its high bit
        // still set, end in nullopt.
        for (int shift = 0; shift < 35 && at < size; shift += 7) {
            std::uint8_t byte = data[at++];
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80))
                return value <= UINT32_MAX ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(value))
                                           : std::nullopt;
        }
        return std::nullopt;
    }
    bool startsWith(std::string_view text) {
        if (size - at < text.size() || std::memcmp(data + at, text.data(), text.size()) != 0)
            return false;
        at += text.size();
        return true;
    }
    bool atEnd() const { return at == size; }

private:
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
};

// Padded with zeros to 16 digits, so that chunkPath can cut the first two off any hash.
std::string hex(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

// Keeps one more start than there are chunks: a leading 0, then the end of each. Chunks of 5000
// and 7000 bytes give 0, 5000, 12000, the last being the content size.
void ChunkList::add(std::uint64_t hash, std::uint32_t size, std::uint32_t compressedSize) {
    if (starts.empty())
        starts.push_back(0);
    hashes.push_back(hash);
    starts.push_back(starts.back() + size);
    compressed.push_back(compressedSize);
    contentSize = starts.back();
}

base::ByteBuffer encodeChunkList(const ChunkList& list) {
    std::size_t total = headerSize + list.count() * 8;
    for (std::size_t i = 0; i < list.count(); ++i)
        total += Writer::varintSize(list.size(i)) + Writer::varintSize(list.compressed[i]);
    base::ByteBuffer out(total);
    Writer put{out.data()};
    std::copy(magic, magic + magicSize, put.at);
    put.at += magicSize;
    put.le(list.limits.smallest, 4);
    put.le(list.limits.average, 4);
    put.le(list.limits.largest, 4);
    put.le(list.contentSize, 8);
    put.le(list.count(), 4);
    for (std::uint64_t hash : list.hashes)
        put.le(hash, 8);
    for (std::size_t i = 0; i < list.count(); ++i)
        put.varint(list.size(i));
    for (std::uint32_t size : list.compressed)
        put.varint(size);
    return out;
}

std::string_view describe(ChunkListError error) {
    switch (error) {
    case ChunkListError::None: return "no error";
    case ChunkListError::NotOneFrame: return "not one whole zstd frame of a list's size";
    case ChunkListError::NotAList: return "not a chunk list, or cut short";
    case ChunkListError::BadLimits: return "chunk limits out of bounds";
    case ChunkListError::TooMany: return "too many chunks";
    case ChunkListError::BadSizes: return "chunk sizes that do not make the file";
    case ChunkListError::TrailingBytes: return "bytes after the list";
    }
    return "unknown";
}

std::uint64_t largestChunkFile(std::uint32_t chunkSize) {
    return ZSTD_compressBound(chunkSize);
}

// The declared size is held against maxListContent first, so a frame claiming a huge output is
// turned away before decompressBuffer runs.
ChunkListRead readChunkList(const std::uint8_t* data, std::size_t size) {
    std::optional<std::uint64_t> declared = base::declaredContentSize(data, size);
    if (!declared || *declared > maxListContent)
        return {ChunkListError::NotOneFrame, {}};
    base::Decompressed content = base::decompressBuffer(data, size);
    if (!content)
        return {ChunkListError::NotOneFrame, {}};
    return parseChunkList(content.bytes.data(), content.bytes.size());
}

ChunkListRead parseChunkList(const std::uint8_t* data, std::size_t size) {
    ChunkListRead read;
    ChunkList& list = read.list;
    Cursor in(data, size);
    if (!in.startsWith({magic, magicSize}))
        return {ChunkListError::NotAList, {}};
    auto smallest = in.le(4), average = in.le(4), largest = in.le(4), content = in.le(8), count = in.le(4);
    if (!count)
        return {ChunkListError::NotAList, {}};
    list.limits = {static_cast<std::uint32_t>(*smallest), static_cast<std::uint32_t>(*average),
                   static_cast<std::uint32_t>(*largest)};
    if (!list.limits.valid() || list.limits.largest > maxChunkSize)
        return {ChunkListError::BadLimits, {}};
    if (*count > maxChunks)
        return {ChunkListError::TooMany, {}};
    // At most maxChunks (1 << 20) by now, so ten times it fits even a 32-bit size_t.
    const auto chunks = static_cast<std::size_t>(*count);
    // Each chunk takes at least 10 bytes of the list: nothing is reserved
    // for chunks the bytes cannot hold.
    if (chunks * 10 > size)
        return {ChunkListError::NotAList, {}};
    list.hashes.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i)
        list.hashes.push_back(*in.le(8));
    list.starts.reserve(chunks + 1);
    list.starts.push_back(0);
    // Turns the sizes into running starts. At most 2^20 chunks of at most 2^20 bytes each keep the
    // sum within 2^40, far from overflowing 64 bits.
    for (std::size_t i = 0; i < chunks; ++i) {
        std::optional<std::uint32_t> chunk = in.varint();
        if (!chunk)
            return {ChunkListError::NotAList, {}};
        if (*chunk == 0 || *chunk > list.limits.largest)
            return {ChunkListError::BadSizes, {}};
        list.starts.push_back(list.starts.back() + *chunk);
    }
    // A list without chunks passes this only with a content size of 0.
    if (list.starts.back() != *content)
        return {ChunkListError::BadSizes, {}};
    list.contentSize = *content;
    list.compressed.reserve(chunks);
    // Has to follow the sizes column: list.size(i) comes from starts and sets the bound for each
    // .kzc length.
    for (std::size_t i = 0; i < chunks; ++i) {
        std::optional<std::uint32_t> file = in.varint();
        if (!file)
            return {ChunkListError::NotAList, {}};
        if (*file == 0 || *file > largestChunkFile(list.size(i)))
            return {ChunkListError::BadSizes, {}};
        list.compressed.push_back(*file);
    }
    if (!in.atEnd())
        return {ChunkListError::TrailingBytes, {}};
    return read;
}

std::string chunkListPath(std::uint64_t listHash) {
    return "chunks/" + hex(listHash) + ".kzl";
}

// A hash of 0xab12 gives chunks/00/000000000000ab12.kzc.
std::string chunkPath(std::uint64_t chunkHash) {
    std::string name = hex(chunkHash);
    return "chunks/" + name.substr(0, 2) + "/" + name + ".kzc";
}

}  // namespace content
