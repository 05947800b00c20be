#pragma once
// zstd frames made by hand, for content too large to compress in a test.
#include <cstdint>
#include <vector>

// One frame of `blocks` RLE blocks of 128 KiB of `byte` each: blocks × 2^17
// bytes of content from 4 bytes a block. It declares its content size in 8
// bytes and a window of 2^21 bytes.
inline std::vector<std::uint8_t> repeatedByteFrame(std::uint64_t blocks, std::uint8_t byte) {
    const std::uint64_t size = blocks << 17;
    std::vector<std::uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x58};
    for (int i = 0; i < 8; ++i)
        frame.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    for (std::uint64_t b = 0; b < blocks; ++b) {
        // Last block flag, block type RLE, block size 2^17.
        std::uint32_t header = (b + 1 == blocks ? 1u : 0u) | (1u << 1) | (1u << 17 << 3);
        frame.insert(frame.end(), {static_cast<std::uint8_t>(header), static_cast<std::uint8_t>(header >> 8),
                                   static_cast<std::uint8_t>(header >> 16), byte});
    }
    return frame;
}
