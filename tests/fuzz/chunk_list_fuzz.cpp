// Chunk lists from a hostile server: a list or a clear error, and a list
// that is read holds together: sizes within its limits, adding up to its
// content, .kzc sizes within zstd's bound, and it writes back to the same
// content.
#include "fuzz_input.h"
#include "content/chunk_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Both doors: the frame as served, and its content as if decoded.
    for (const content::ChunkListRead& read :
         {content::readChunkList(data, size), content::parseChunkList(data, size)}) {
        if (read.error != content::ChunkListError::None) {
            FUZZ_CHECK(read.list.count() == 0);
            continue;
        }
        const content::ChunkList& list = read.list;
        FUZZ_CHECK(list.limits.valid() && list.limits.largest <= content::maxChunkSize);
        FUZZ_CHECK(list.count() <= content::maxChunks && list.starts.size() == list.count() + 1);
        FUZZ_CHECK(list.starts.back() == list.contentSize);
        for (std::size_t i = 0; i < list.count(); ++i) {
            FUZZ_CHECK(list.size(i) > 0 && list.size(i) <= list.limits.largest);
            FUZZ_CHECK(list.compressed[i] > 0 && list.compressed[i] <= content::largestChunkFile(list.size(i)));
        }
    }
    content::ChunkListRead plain = content::parseChunkList(data, size);
    if (plain.error == content::ChunkListError::None) {
        base::ByteBuffer again = encodeChunkList(plain.list);
        content::ChunkListRead reread = content::parseChunkList(again.data(), again.size());
        FUZZ_CHECK(reread.error == content::ChunkListError::None && reread.list.hashes == plain.list.hashes &&
                   reread.list.starts == plain.list.starts && reread.list.compressed == plain.list.compressed);
    }
    return 0;
}
