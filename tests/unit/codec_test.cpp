#include <cstdint>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "base/decompress.h"
#include "base/hash.h"

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    return bytes;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& content, bool withSize = true, bool checksum = false) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_contentSizeFlag, withSize ? 1 : 0);
    ZSTD_CCtx_setParameter(ctx, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    std::vector<std::uint8_t> out(ZSTD_compressBound(content.size()));
    std::size_t n;
    if (withSize) {
        n = ZSTD_compress2(ctx, out.data(), out.size(), content.data(), content.size());
    } else {
        // Streaming without a pledged size leaves the size out of the header.
        ZSTD_inBuffer in{content.data(), content.size(), 0};
        ZSTD_outBuffer o{out.data(), out.size(), 0};
        ZSTD_compressStream2(ctx, &o, &in, ZSTD_e_end);
        n = o.pos;
    }
    ZSTD_freeCCtx(ctx);
    out.resize(n);
    return out;
}

}  // namespace

// Reference values from `xxhsum -H3` (xxHash 0.8.1) over the same bytes.
TEST(HashBuffer, MatchesReferenceXxh3AtEveryLengthClassBoundary) {
    struct Case { std::size_t length; std::uint64_t expected; };
    const Case cases[] = {
        {0, 0x2d06800538d394c2},    {1, 0x4c5cca45d0f4811f},    {3, 0x15f7093b173d005c},
        {4, 0xdca012f95811b6b9},    {8, 0xdec6a9a43575982e},    {9, 0xcbe393399f17ffbd},
        {16, 0x7e484c18d74895d0},   {17, 0x208bde5ee2bed407},   {128, 0xf92b70eaa21a6288},
        {129, 0xf8f76713f2bb60fa},  {240, 0xccc7375172c41f03},  {241, 0x0b3b630948ce4a00},
        {1024, 0x23bc880ebf0d29c6}, {65536, 0xcf188822048798b0},
    };
    for (const auto& c : cases) {
        auto bytes = pattern(c.length);
        EXPECT_EQ(hashBuffer(bytes.data(), bytes.size()), c.expected) << "length " << c.length;
    }
}

TEST(DecompressBuffer, RoundTripsSeededRandomContent) {
    unsigned seed = ::testing::UnitTest::GetInstance()->random_seed();
    std::srand(seed);
    for (int round = 0; round < 20; ++round) {
        std::vector<std::uint8_t> content(static_cast<std::size_t>(std::rand() % 300000));
        // Runs of repeated bytes between random ones, so both block kinds occur.
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(std::rand()) : std::uint8_t{'x'};
        bool checksum = round % 2 == 1;
        auto frame = compress(content, true, checksum);
        Decompressed result = decompressBuffer(frame.data(), frame.size());
        ASSERT_TRUE(result) << "seed " << seed << " round " << round << ": " << describe(result.error);
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.end(), content.begin(), content.end()))
            << "seed " << seed << " round " << round;
    }
}

TEST(DecompressBuffer, FrameDeclaringSizeZeroGivesEmptyBuffer) {
    auto frame = compress({});
    Decompressed result = decompressBuffer(frame.data(), frame.size());
    EXPECT_TRUE(result);
    EXPECT_TRUE(result.bytes.empty());
}

TEST(DecompressBuffer, ReportsEachKindOfFailureWithNoContent) {
    auto content = pattern(5000);
    auto good = compress(content, true, true);

    auto noSize = compress(content, false);
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 10);
    auto trailing = good;
    trailing.push_back(0);
    auto twoFrames = good;
    twoFrames.insert(twoFrames.end(), good.begin(), good.end());
    auto badChecksum = good;
    badChecksum[badChecksum.size() - 1] ^= 0xFF;
    auto damaged = good;
    for (std::size_t i = 8; i < damaged.size() - 4; ++i)
        damaged[i] = 0xFF;
    // A skippable frame (magic 0x184D2A50) carries no content of ours.
    std::vector<std::uint8_t> skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    // Single-segment raw-block frame whose 4-byte size field declares 2^31 bytes.
    std::vector<std::uint8_t> huge = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    // The same frame declaring 3 bytes but holding a 2-byte raw block.
    std::vector<std::uint8_t> shortBlock = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x03, 0x11, 0x00, 0x00, 'a', 'b'};
    std::vector<std::uint8_t> html(good.size(), '<');

    struct Case { const char* name; std::vector<std::uint8_t> input; DecompressError expected; };
    const Case cases[] = {
        {"empty", {}, DecompressError::NotZstd},
        {"three bytes", {0x28, 0xB5, 0x2F}, DecompressError::NotZstd},
        {"error page", html, DecompressError::NotZstd},
        {"skippable frame", skippable, DecompressError::NotZstd},
        {"header cut short", {0x28, 0xB5, 0x2F, 0xFD}, DecompressError::NotZstd},
        {"no content size", noSize, DecompressError::NoContentSize},
        {"2^31 bytes declared", huge, DecompressError::TooLarge},
        {"trailing byte", trailing, DecompressError::TrailingData},
        {"two frames", twoFrames, DecompressError::TrailingData},
        {"truncated", truncated, DecompressError::Corrupt},
        {"bad checksum", badChecksum, DecompressError::Corrupt},
        {"damaged blocks", damaged, DecompressError::Corrupt},
        {"fewer bytes than declared", shortBlock, DecompressError::Corrupt},
    };
    for (const auto& c : cases) {
        Decompressed result = decompressBuffer(c.input.data(), c.input.size());
        EXPECT_EQ(result.error, c.expected) << c.name << ": got " << describe(result.error);
        EXPECT_TRUE(result.bytes.empty()) << c.name;
    }
}
