#pragma once
// Content-defined chunking: a file cut where its own bytes say, so that an
// edit moves only the cuts near it and the rest of the file falls into the
// same chunks as before, whatever shifted. A gear hash over the last 64
// bytes decides each cut (FastCDC with normalized chunking): no cut before
// `smallest`, fewer cuts allowed before `average` and more after it, a cut
// at `largest` whatever the bytes.
//
// The cuts are a format: what one program cuts, another must cut alike. The
// gear table and the rule never change; other limits make other chunks.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace base {

struct ChunkLimits {
    std::uint32_t smallest = 16 * 1024;
    std::uint32_t average = 64 * 1024;  // a power of two
    std::uint32_t largest = 256 * 1024;

    // Limits a chunker can work with: 64 <= smallest <= average <= largest,
    // average a power of two.
    bool valid() const;
};

// Finds the cuts of one stream fed to it in pieces of any size; holds
// nothing of the bytes.
class Chunker {
public:
    explicit Chunker(ChunkLimits limits);

    // Looks for the end of the chunk under way within data. Found: how many
    // bytes of data belong to it (the next chunk starts after them, and the
    // caller feeds the rest again). Not found: every byte belongs to it.
    std::optional<std::size_t> findEnd(const std::uint8_t* data, std::size_t size);
    // The bytes of the chunk under way so far: at the end of the stream, the
    // last chunk (none when 0).
    std::uint64_t pending() const { return length; }

private:
    const ChunkLimits limits;
    const std::uint64_t strictMask, looseMask;
    std::uint64_t hash = 0;
    std::uint64_t length = 0;
};

}  // namespace base
