#include "base/chunker.h"

#include <array>
#include <bit>

namespace base {

namespace {

// 256 fixed random words, made by splitmix64 from a fixed seed: the same in
// every build, which the cuts depend on.
constexpr std::array<std::uint64_t, 256> makeGear() {
    std::array<std::uint64_t, 256> gear{};
    std::uint64_t state = 0x4b657374726f6e21ULL;
    for (std::uint64_t& word : gear) {
        state += 0x9e3779b97f4a7c15ULL;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        word = z ^ (z >> 31);
    }
    return gear;
}
constexpr std::array<std::uint64_t, 256> gear = makeGear();

// The gear hash shifts one bit a byte: its top bits depend on the most
// bytes. A mask of the top `bits` bits then looks at the last 64 bytes.
constexpr std::uint64_t topBits(int bits) {
    return bits <= 0 ? 0 : bits >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - bits);
}

// The hash at a position depends on the 64 bytes before it only when it has
// taken at least that many: it starts this far before the first possible cut.
constexpr std::uint64_t window = 64;

}  // namespace

bool ChunkLimits::valid() const {
    return smallest >= window && smallest <= average && average <= largest && std::has_single_bit(average);
}

// Normalized chunking: one bit more than the average asks for before it, one
// fewer after; chunk sizes gather near the average. Measured on game
// archives, one bit leaves less to fetch after an edit than two: the cuts
// after an edit fall back into step sooner.
Chunker::Chunker(ChunkLimits limits_)
    : limits(limits_),
      strictMask(topBits(std::bit_width(limits_.average) - 1 + 1)),
      looseMask(topBits(std::bit_width(limits_.average) - 1 - 1)) {}

std::optional<std::size_t> Chunker::findEnd(const std::uint8_t* data, std::size_t size) {
    const std::uint64_t hashFrom = limits.smallest - window;
    std::size_t i = 0;
    // Bytes before the hash counts are only counted.
    if (length < hashFrom) {
        std::uint64_t skip = std::min<std::uint64_t>(hashFrom - length, size);
        i = static_cast<std::size_t>(skip);
        length += skip;
    }
    std::uint64_t h = hash;
    for (; i < size; ++i) {
        h = (h << 1) + gear[data[i]];
        ++length;
        bool cut = length >= limits.largest ||
                   (length >= limits.smallest && (h & (length < limits.average ? strictMask : looseMask)) == 0);
        if (cut) {
            hash = 0;
            length = 0;
            return i + 1;
        }
    }
    hash = h;
    return std::nullopt;
}

}  // namespace base
