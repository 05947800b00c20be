#include "base/decompress.h"

#include <cstdint>
#include <cstring>
#include <new>

#include <zstd.h>
#include <zstd_errors.h>

namespace {

Decompressed fail(DecompressError error) {
    return Decompressed{error, {}};
}

}  // namespace

Decompressed decompressBuffer(const void* data, std::size_t size) {
    // ZSTD_getFrameContentSize reports skippable frames as size 0, so the magic
    // number is checked first: a skippable frame holds no content of ours.
    std::uint32_t magic = 0;
    if (size < sizeof magic)
        return fail(DecompressError::NotZstd);
    std::memcpy(&magic, data, sizeof magic);  // the format is little-endian, as are our targets
    if (magic != ZSTD_MAGICNUMBER)
        return fail(DecompressError::NotZstd);

    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR)
        return fail(DecompressError::NotZstd);
    if (declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return fail(DecompressError::NoContentSize);
    if (declared >= maxContentSize)
        return fail(DecompressError::TooLarge);

    std::size_t frameSize = ZSTD_findFrameCompressedSize(data, size);
    if (ZSTD_isError(frameSize))
        return fail(DecompressError::Corrupt);
    if (frameSize != size)
        return fail(DecompressError::TrailingData);

    Decompressed result;
    try {
        result.bytes.resize(static_cast<std::size_t>(declared));
    } catch (const std::bad_alloc&) {
        return fail(DecompressError::OutOfMemory);
    } catch (const std::length_error&) {
        return fail(DecompressError::OutOfMemory);
    }

    std::size_t produced = ZSTD_decompress(result.bytes.data(), result.bytes.size(), data, size);
    if (ZSTD_isError(produced)) {
        return fail(ZSTD_getErrorCode(produced) == ZSTD_error_memory_allocation
                        ? DecompressError::OutOfMemory
                        : DecompressError::Corrupt);
    }
    if (produced != result.bytes.size())
        return fail(DecompressError::SizeMismatch);
    return result;
}

std::string_view describe(DecompressError error) {
    switch (error) {
    case DecompressError::None: return "ok";
    case DecompressError::NotZstd: return "not a zstd frame";
    case DecompressError::NoContentSize: return "frame does not declare its content size";
    case DecompressError::TooLarge: return "declared content size is 2 GiB or more";
    case DecompressError::TrailingData: return "data after the frame";
    case DecompressError::Corrupt: return "corrupt frame";
    case DecompressError::SizeMismatch: return "content size differs from the declared size";
    case DecompressError::OutOfMemory: return "out of memory";
    }
    return "unknown";
}
