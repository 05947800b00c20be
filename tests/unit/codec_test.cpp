/*
 * Checks the hash against reference values, and zstd decoding against frames both good and bad.
 * compress() makes real frames; others are written out byte by byte to get headers it would not
 * produce. failureCases() pairs bad inputs with the error expected from each of two decoders:
 * decompressBuffer() for a frame held whole in memory, and FrameDecoder for one arriving in
 * pieces. For the second, stream() resets the decoder, feeds it and finishes, while a sink
 * receives the content.
 */
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zstd.h>

#include "base/decompress.h"
#include "base/hash.h"
#include "support/frames.h"
#include "support/heap_peak.h"

namespace {

// Byte i is (31 * i + 7) mod 256: 7, 38, 69 and so on, repeating after 256 bytes. The reference
// hashes below hold for these bytes only.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + 7) & 0xFF);
    return bytes;
}

std::vector<std::uint8_t> compress(const std::vector<std::uint8_t>& content, bool withSize = true,
                                   bool checksum = false) {
    ZSTD_CCtx* ctx = ZSTD_createCCtx();
    // At 0 the frame header carries no content size, which both decoders must refuse as
    // NoContentSize.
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
    struct Case {
        std::size_t length;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {0, 0x2d06800538d394c2},    {1, 0x4c5cca45d0f4811f},     {3, 0x15f7093b173d005c},   {4, 0xdca012f95811b6b9},
        {8, 0xdec6a9a43575982e},    {9, 0xcbe393399f17ffbd},     {16, 0x7e484c18d74895d0},  {17, 0x208bde5ee2bed407},
        {128, 0xf92b70eaa21a6288},  {129, 0xf8f76713f2bb60fa},   {240, 0xccc7375172c41f03}, {241, 0x0b3b630948ce4a00},
        {1024, 0x23bc880ebf0d29c6}, {65536, 0xcf188822048798b0},
    };
    for (const auto& c : cases) {
        auto bytes = pattern(c.length);
        EXPECT_EQ(base::hashBuffer(bytes.data(), bytes.size()), c.expected) << "length " << c.length;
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
        base::Decompressed result = base::decompressBuffer(frame.data(), frame.size());
        ASSERT_TRUE(result) << "seed " << seed << " round " << round << ": " << base::describe(result.error);
        ASSERT_TRUE(std::equal(result.bytes.begin(), result.bytes.end(), content.begin(), content.end()))
            << "seed " << seed << " round " << round;
    }
}

// A declared size of 0 is a size like any other, unlike one that is not declared at all, so this
// is a success with no bytes.
TEST(DecompressBuffer, FrameDeclaringSizeZeroGivesEmptyBuffer) {
    auto frame = compress({});
    base::Decompressed result = base::decompressBuffer(frame.data(), frame.size());
    EXPECT_TRUE(result);
    EXPECT_TRUE(result.bytes.empty());
}

namespace {

// A bad input and the error each decoder gives for it. The two errors are the same except for the
// frame that declares 2^31 bytes.
struct FailureCase {
    const char* name;
    std::vector<std::uint8_t> input;
    base::DecompressError whole;     // from decompressBuffer
    base::DecompressError streamed;  // from FrameDecoder
};

std::vector<FailureCase> failureCases() {
    auto content = pattern(5000);
    auto good = compress(content, true, true);

    auto noSize = compress(content, false);
    // Takes off the 4-byte checksum and the 6 bytes before it.
    auto truncated = std::vector<std::uint8_t>(good.begin(), good.end() - 10);
    auto trailing = good;
    trailing.push_back(0);
    auto twoFrames = good;
    twoFrames.insert(twoFrames.end(), good.begin(), good.end());
    auto badChecksum = good;
    // The last 4 bytes are the checksum, so the content itself still decodes and only the final
    // comparison fails.
    badChecksum[badChecksum.size() - 1] ^= 0xFF;
    auto damaged = good;
    // For 5000 bytes of content the frame header takes at most 8 bytes, so it stays readable and
    // the damage falls on the blocks. The checksum is left as it was.
    for (std::size_t i = 8; i < damaged.size() - 4; ++i)
        damaged[i] = 0xFF;
    // A skippable frame (magic 0x184D2A50) carries no content of ours.
    std::vector<std::uint8_t> skippable = {0x50, 0x2A, 0x4D, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    // Single-segment raw-block frame whose 4-byte size field declares 2^31 bytes.
    std::vector<std::uint8_t> huge = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
    // The same frame declaring 3 bytes but holding a 2-byte raw block.
    std::vector<std::uint8_t> shortBlock = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x03, 0x11, 0x00, 0x00, 'a', 'b'};
    std::vector<std::uint8_t> html(good.size(), '<');

    using E = base::DecompressError;
    return {
        {"empty", {}, E::NotZstd, E::NotZstd},
        {"three bytes", {0x28, 0xB5, 0x2F}, E::NotZstd, E::NotZstd},
        {"error page", html, E::NotZstd, E::NotZstd},
        {"skippable frame", skippable, E::NotZstd, E::NotZstd},
        {"header cut short", {0x28, 0xB5, 0x2F, 0xFD}, E::NotZstd, E::NotZstd},
        {"no content size", noSize, E::NoContentSize, E::NoContentSize},
        // Streamed content may be that large; this frame holds none of it.
        {"2^31 bytes declared", huge, E::TooLarge, E::Corrupt},
        {"trailing byte", trailing, E::TrailingData, E::TrailingData},
        {"two frames", twoFrames, E::TrailingData, E::TrailingData},
        {"truncated", truncated, E::Corrupt, E::Corrupt},
        {"bad checksum", badChecksum, E::Corrupt, E::Corrupt},
        {"damaged blocks", damaged, E::Corrupt, E::Corrupt},
        {"fewer bytes than declared", shortBlock, E::Corrupt, E::Corrupt},
    };
}

// Collects streamed content; refuses everything after `limit` bytes.
struct Collect : base::ContentSink {
    std::vector<std::uint8_t> bytes;
    std::size_t limit = SIZE_MAX;
    bool write(const std::uint8_t* data, std::size_t size) override {
        // A write that would pass the limit is refused whole; no part of it is kept.
        if (bytes.size() + size > limit)
            return false;
        bytes.insert(bytes.end(), data, data + size);
        return true;
    }
};

// Feeds input to the decoder in pieces of `piece` bytes, then finishes.
base::DecompressError stream(base::FrameDecoder& decoder, const std::vector<std::uint8_t>& input, std::size_t piece,
                             base::ContentSink& sink) {
    decoder.reset();
    // The loop does not look for errors: the decoder has to keep what went wrong until finish()
    // returns it. Empty input is never fed at all, so finish() alone must report it as NotZstd.
    for (std::size_t at = 0; at < input.size(); at += piece)
        decoder.feed(input.data() + at, std::min(piece, input.size() - at), sink);
    return decoder.finish(sink);
}

}  // namespace

TEST(DecompressBuffer, ReportsEachKindOfFailureWithNoContent) {
    for (const auto& c : failureCases()) {
        base::Decompressed result = base::decompressBuffer(c.input.data(), c.input.size());
        EXPECT_EQ(result.error, c.whole) << c.name << ": got " << base::describe(result.error);
        // This holds even where the content decodes before the fault shows, as with a bad
        // checksum.
        EXPECT_TRUE(result.bytes.empty()) << c.name;
    }
}

// Twelve bytes that declare a gigabyte are refused before room is made for
// it: that much memory, filled and freed, for every such body a server sends.
TEST(DecompressBuffer, AFrameThatDeclaresMoreThanItsBytesCanHoldTakesNoRoomForIt) {
    if (!HeapPeak::available())
        GTEST_SKIP() << "the heap is metered only in sanitizer builds";
    // Single segment, a 4-byte content size of 2^30, one empty raw block.
    const std::vector<std::uint8_t> frame = {0x28, 0xB5, 0x2F, 0xFD, 0xA0, 0x00, 0x00, 0x00, 0x40, 0x01, 0x00, 0x00};
    HeapPeak meter;
    const base::Decompressed result = base::decompressBuffer(frame.data(), frame.size());
    // Corrupt and not TooLarge: 2^30 bytes would be an acceptable size, but a frame of 12 bytes
    // cannot hold them.
    EXPECT_EQ(result.error, base::DecompressError::Corrupt);
    // The limit is 1 MiB, a 1024th of what the frame declares, so making room for the declared
    // size would fail here.
    EXPECT_LT(meter.peak(), std::size_t{1} << 20);
}

TEST(FrameDecoder, RefusesWhatDecompressBufferRefusesInPiecesOfAnySize) {
    base::FrameDecoder decoder;  // one context for every case, as an install uses it
    // The last size is larger than any of the inputs, so each of them then arrives in one piece.
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
        for (const auto& c : failureCases()) {
            Collect sink;
            EXPECT_EQ(stream(decoder, c.input, piece, sink), c.streamed) << c.name << " in pieces of " << piece;
        }
    }
}

TEST(FrameDecoder, DeliversTheWholeContentAcrossPieceAndOutputBoundaries) {
    base::FrameDecoder decoder;
    std::vector<std::uint8_t> content(3 * (1u << 20) + 12345);
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = (i / 64) % 3 == 0 ? static_cast<std::uint8_t>(i * 2654435761u >> 13) : std::uint8_t{'x'};
    for (bool checksum : {false, true}) {
        auto frame = compress(content, true, checksum);
        // Pieces of 3 bytes split the 4-byte magic and the headers after it; the frame's own size
        // hands everything over at once.
        for (std::size_t piece : {std::size_t{3}, std::size_t{16384}, frame.size()}) {
            Collect sink;
            ASSERT_EQ(stream(decoder, frame, piece, sink), base::DecompressError::None) << piece;
            EXPECT_EQ(decoder.declaredSize(), content.size());
            EXPECT_TRUE(sink.bytes == content) << piece;
        }
    }
    auto empty = compress({});
    Collect sink;
    EXPECT_EQ(stream(decoder, empty, 1, sink), base::DecompressError::None);
    EXPECT_TRUE(sink.bytes.empty());

    sink.limit = 1000;  // a receiver that cannot take more ends the decoding
    // The sink is still empty here, so the write that would take it past 1000 bytes fails. The
    // error is Refused and not Corrupt, as nothing is wrong with the frame.
    EXPECT_EQ(stream(decoder, compress(content), 4096, sink), base::DecompressError::Refused);
}

TEST(FrameDecoder, WindowsUpTo2To27AreDecodedLargerOnesRefused) {
    // Hand-made frames: 4-byte content size, a window descriptor, one raw block of "hello".
    auto frame = [](std::uint8_t windowLog) {
        // The window's exponent, less 10, sits in the upper 5 bits: 27 gives 17 << 3 = 0x88, and
        // 28 gives 0x90.
        std::uint8_t descriptor = static_cast<std::uint8_t>((windowLog - 10) << 3);
        // 0x80 announces a 4-byte content size, here 5. The block header 0x29 is 5 << 3 | 1: the
        // last block, raw, 5 bytes long. In all that makes 18 bytes, the piece size used below.
        return std::vector<std::uint8_t>{0x28, 0xB5, 0x2F, 0xFD, 0x80, descriptor, 5,   0,   0,
                                         0,    0x29, 0x00, 0x00, 'h',  'e',        'l', 'l', 'o'};
    };
    base::FrameDecoder decoder;
    Collect accepted;
    EXPECT_EQ(stream(decoder, frame(27), 18, accepted), base::DecompressError::None);
    EXPECT_EQ(std::string(accepted.bytes.begin(), accepted.bytes.end()), "hello");
    Collect refused;
    // Refused although the content is only 5 bytes: the window alone decides, since it sets how
    // much past output a decoder must be ready to keep.
    EXPECT_EQ(stream(decoder, frame(28), 18, refused), base::DecompressError::Corrupt);
    EXPECT_TRUE(refused.bytes.empty());
}

TEST(FrameDecoder, ContentOf2To31BytesAndMoreIsDecoded) {
    // Each block stands for 2^17 bytes of content and takes 4 in the frame, a 3-byte header and
    // the byte to repeat. 16385 blocks thus take 65540 bytes and give 2147614720.
    const std::uint64_t blocks = (std::uint64_t{1} << 14) + 1;  // 2^31 + 2^17 bytes from 64 KiB of frame
    auto frame = repeatedByteFrame(blocks, 'z');
    // Counts the content and does not store it, as it is over 2 GiB. It looks only at the first
    // and last byte of each write, so a write must not be empty.
    struct Count : base::ContentSink {
        std::uint64_t bytes = 0;
        bool allZ = true;
        bool write(const std::uint8_t* data, std::size_t n) override {
            allZ = allZ && data[0] == 'z' && data[n - 1] == 'z';
            bytes += n;
            return true;
        }
    } sink;
    base::FrameDecoder decoder;
    ASSERT_EQ(stream(decoder, frame, 65536, sink), base::DecompressError::None);
    EXPECT_EQ(sink.bytes, blocks << 17);
    EXPECT_TRUE(sink.allZ);
}
