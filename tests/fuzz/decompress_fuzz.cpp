// Compressed game files from a hostile server: one frame or a clear error,
// never more content than the frame declares.
#include <zstd.h>

#include "base/decompress.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    base::Decompressed result = base::decompressBuffer(data, size);
    if (result) {
        FUZZ_CHECK(ZSTD_getFrameContentSize(data, size) == result.bytes.size());
        FUZZ_CHECK(ZSTD_findFrameCompressedSize(data, size) == size);
    } else {
        FUZZ_CHECK(result.bytes.empty());
    }
    return 0;
}
