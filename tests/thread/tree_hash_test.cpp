#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/tree_hash.h"

namespace {

constexpr std::size_t leaf = base::treeLeafBytes;

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    return bytes;
}

// Computed apart from this code, with Python's hashlib:
//   L = 1 << 20
//   leaves = [blake2b(b[i:i+L], digest_size=32, person=b"kestrelon leaf").digest() for i in range(0, len(b), L)]
//   blake2b(struct.pack("<Q", len(b)) + b"".join(leaves), digest_size=32, person=b"kestrelon root").hexdigest()
// over the first n bytes of pattern().
struct Known {
    std::size_t size;
    const char* root;
};
const Known known[] = {
    {0, "9ac99520850d6d593b0a6a7f8af281b128001fc23c77a9512c42872763f1f672"},
    {1, "55fa4ad4726cfdd5369987919123ace15d3d5dd06f1af526cd9455cf0ab3391c"},
    {leaf - 1, "78dcb0a625789817fa4e653263580200444bce5244835fa279da1447f1181b97"},
    {leaf, "7f6da20c670b32beab211f2044f50cfca8df077b2b6eda1dd0cbc102bf701382"},
    {leaf + 1, "89ece0863b1664251b8a90bd632c3b173ee502a3617b124dd1fc00908ea88f46"},
    {2 * leaf, "c8a7efbac011d54c3f0b6e0e6ff3fed7d3314ee8e40cd047b28503727e84e2a5"},
    {3 * leaf + 5, "7bd5fb797e8bbcfe289af45e609b3bfe249bf681e6dce0511e6f924c454ef03b"},
};

TEST(TreeHash, WholeBufferGivesTheKnownRoot) {
    const std::vector<std::uint8_t> bytes = pattern(3 * leaf + 5);
    for (const Known& k : known)
        EXPECT_EQ(base::toHex(base::treeHashBuffer(bytes.data(), k.size)), k.root) << k.size << " bytes";
}

// Whatever the pieces and the threads, the same root; a hasher reused for
// the next content forgets the last.
TEST(TreeHash, PiecesAndThreadsGiveTheKnownRoot) {
    const std::vector<std::uint8_t> bytes = pattern(3 * leaf + 5);
    for (std::size_t threads : {0u, 1u, 3u}) {
        base::TreeHasher hasher(threads);
        for (std::size_t piece : {std::size_t{1} << 12, leaf, leaf + 7, std::size_t{3} * leaf + 5}) {
            for (const Known& k : known) {
                if (piece == 1u << 12 && k.size > 2 * leaf)
                    continue;  // small pieces over many leaves add nothing but time
                hasher.reset();
                for (std::size_t at = 0; at < k.size; at += piece)
                    hasher.update(bytes.data() + at, std::min(piece, k.size - at));
                EXPECT_EQ(base::toHex(hasher.digest()), k.root)
                    << k.size << " bytes in pieces of " << piece << " on " << threads << " threads";
                EXPECT_EQ(base::toHex(hasher.digest()), k.root) << "asked again";
            }
        }
    }
}

// A content dropped half way leaves nothing behind for the next.
TEST(TreeHash, ResetDropsWhatWasUnderWay) {
    const std::vector<std::uint8_t> bytes = pattern(3 * leaf + 5);
    base::TreeHasher hasher(2);
    hasher.update(bytes.data(), 2 * leaf + 3);
    hasher.reset();
    hasher.update(bytes.data(), leaf + 1);
    EXPECT_EQ(base::toHex(hasher.digest()), known[4].root);
}

// One byte changed anywhere, or the same leaves told of another size, is
// another root.
TEST(TreeHash, AnyChangeIsAnotherRoot) {
    std::vector<std::uint8_t> bytes = pattern(2 * leaf + 1);
    const base::CryptoHash root = base::treeHashBuffer(bytes.data(), bytes.size());
    for (std::size_t at : {std::size_t{0}, leaf - 1, leaf, 2 * leaf}) {
        std::vector<std::uint8_t> changed = bytes;
        changed[at] ^= 1;
        EXPECT_NE(base::treeHashBuffer(changed.data(), changed.size()), root) << "byte " << at;
    }
    EXPECT_NE(base::treeHashBuffer(bytes.data(), 2 * leaf), root);
}

}  // namespace
