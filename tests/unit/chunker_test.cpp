/*
 * Checks the cutting of data into chunks at places that depend on the bytes themselves. Seeded
 * random data goes through cut(), which feeds a chunker in pieces and returns the chunk sizes;
 * chunksOf() turns such sizes into content hashes, so that the chunks of two versions of the data
 * can be compared. With these the tests check the size limits, that the piece size has no
 * influence, that an edit leaves distant chunks alone, and that the cuts of a fixed input stay as
 * they are.
 */
#include "base/chunker.h"
#include "content/chunk_list.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"

namespace {

// The C++ standard fixes what mt19937_64 yields for a seed, so the bytes are the same with any
// library. The fixed cuts at the end depend on that.
std::vector<std::uint8_t> randomBytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// The chunk sizes of data fed in pieces of `piece` bytes (0: all at once).
std::vector<std::uint64_t> cut(const std::vector<std::uint8_t>& data, base::ChunkLimits limits, std::size_t piece = 0) {
    base::Chunker chunker(limits);
    std::vector<std::uint64_t> sizes;
    std::uint64_t start = 0;  // of the chunk under way, in data
    std::size_t at = 0;
    while (at < data.size()) {
        std::size_t size = piece ? std::min(piece, data.size() - at) : data.size() - at;
        std::size_t fed = 0;
        // findEnd() counts the end from the pointer it was handed, so it is added to `fed`. One
        // piece can hold several ends, and a chunk can begin pieces earlier: with pieces of 100
        // bytes and a first end at 250, `at` is 200, `fed` 50 and `start` 0, which gives 250.
        while (std::optional<std::size_t> end = chunker.findEnd(data.data() + at + fed, size - fed)) {
            fed += *end;
            sizes.push_back(at + fed - start);
            start = at + fed;
        }
        at += size;
    }
    // What follows the last end is the final chunk. Nothing is pending if the data ended right on
    // a cut.
    if (chunker.pending() > 0)
        sizes.push_back(chunker.pending());
    return sizes;
}

// Each chunk's content hash, with its size.
std::multiset<std::pair<std::uint64_t, std::uint64_t>> chunksOf(const std::vector<std::uint8_t>& data,
                                                                const std::vector<std::uint64_t>& sizes) {
    std::multiset<std::pair<std::uint64_t, std::uint64_t>> chunks;
    std::uint64_t at = 0;
    for (std::uint64_t size : sizes) {
        chunks.insert({base::hashBuffer(data.data() + at, size), size});
        at += size;
    }
    return chunks;
}

TEST(Chunker, CutsWithinTheLimitsAlikeWhateverPiecesTheBytesArriveIn) {
    const base::ChunkLimits limits{};
    ASSERT_TRUE(limits.valid());
    const std::vector<std::uint8_t> data = randomBytes(8 << 20, 1);
    const std::vector<std::uint64_t> whole = cut(data, limits);
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        total += whole[i];
        EXPECT_LE(whole[i], limits.largest);
        // The last chunk ends where the data does, so it may be shorter than the smallest size.
        if (i + 1 < whole.size()) {
            EXPECT_GE(whole[i], limits.smallest);
        }
    }
    EXPECT_EQ(total, data.size());
    // Near the average asked for, on bytes without structure.
    double mean = static_cast<double>(data.size()) / static_cast<double>(whole.size());
    EXPECT_GT(mean, limits.average * 0.75);
    EXPECT_LT(mean, limits.average * 1.5);
    for (std::size_t piece : {1u, 63u, 4096u, 100'000u})
        EXPECT_EQ(cut(data, limits, piece), whole) << "pieces of " << piece;
}

TEST(Chunker, AnEditMovesOnlyTheCutsNearIt) {
    const base::ChunkLimits limits{};
    const std::vector<std::uint8_t> before = randomBytes(8 << 20, 2);
    const auto chunksBefore = chunksOf(before, cut(before, limits));
    struct Edit {
        const char* name;
        std::size_t at, removed, inserted;
    };
    const Edit edits[] = {
        {"one byte inserted at the front", 0, 0, 1},
        {"100 bytes changed in the middle", 4 << 20, 100, 100},
        {"10 KiB inserted in the middle", 4 << 20, 0, 10 << 10},
        {"10 KiB removed in the middle", 4 << 20, 10 << 10, 0},
    };
    for (const Edit& edit : edits) {
        SCOPED_TRACE(edit.name);
        std::vector<std::uint8_t> after(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(edit.at));
        const std::vector<std::uint8_t> inserted = randomBytes(edit.inserted, 3);
        after.insert(after.end(), inserted.begin(), inserted.end());
        after.insert(after.end(), before.begin() + static_cast<std::ptrdiff_t>(edit.at + edit.removed), before.end());
        std::uint64_t newBytes = 0;
        std::uint64_t at = 0;
        // A chunk counts as new if no chunk of the old data has both its hash and its size.
        for (std::uint64_t size : cut(after, limits)) {
            if (chunksBefore.count({base::hashBuffer(after.data() + at, size), size}) == 0)
                newBytes += size;
            at += size;
        }
        // The edit and a chunk or two around it, never the file.
        EXPECT_LE(newBytes, edit.inserted + 3 * limits.largest);
    }
}

TEST(Chunker, TheCutsOfAFixedInputNeverChange) {
    // What the publisher cut, a launcher of another build must cut alike.
    const std::vector<std::uint64_t> sizes = cut(randomBytes(1 << 20, 4), base::ChunkLimits{});
    EXPECT_EQ(sizes.size(), 14u);
    // Hashes the 8-byte sizes as they lie in memory, so one number covers all the cuts and their
    // order. The value holds for little-endian machines.
    EXPECT_EQ(base::hashBuffer(sizes.data(), sizes.size() * sizeof sizes[0]), 11011690857480600661u);
    // And with the limits game files are published with.
    const std::vector<std::uint64_t> game = cut(randomBytes(1 << 20, 4), content::gameChunkLimits);
    EXPECT_EQ(game.size(), 56u);
    EXPECT_EQ(base::hashBuffer(game.data(), game.size() * sizeof game[0]), 4208803939241872729u);
}

}  // namespace
