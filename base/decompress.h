#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/byte_buffer.h"

// Content must stay below this size: it is held whole in memory and counted
// in signed 32-bit sizes, the launcher being a 32-bit process.
inline constexpr std::uint64_t maxContentSize = std::uint64_t{1} << 31;

// Why a compressed resource could not be turned into its content.
enum class DecompressError {
    None,
    NotZstd,        // not a zstd frame (or a skippable one), or the header is cut short
    NoContentSize,  // the frame header does not declare the content size
    TooLarge,       // declared size is 2^31 bytes or more
    TrailingData,   // more than exactly one frame
    Corrupt,        // the frame's data does not decode (truncated, damaged, bad checksum)
    SizeMismatch,   // decoded to another length than declared
    OutOfMemory,    // the output buffer or the decoder's context could not be had
};

struct Decompressed {
    DecompressError error = DecompressError::None;
    ByteBuffer bytes;  // the whole content when error is None, else empty

    explicit operator bool() const { return error == DecompressError::None; }
};

// Decompresses one whole zstd frame that declares its content size. Never
// throws; a failure leaves no partial content behind. Reentrant; any thread.
Decompressed decompressBuffer(const void* data, std::size_t size);

std::string_view describe(DecompressError error);
