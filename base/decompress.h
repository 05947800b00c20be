#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/byte_buffer.h"

namespace base {

// Content must stay below this size: it is held whole in memory and counted
// in signed 32-bit sizes, the launcher being a 32-bit process.
inline constexpr std::uint64_t maxContentSize = std::uint64_t{1} << 31;

// Why a compressed resource could not be turned into its content.
enum class DecompressError {
    None,
    NotZstd,        // not a zstd frame (or a skippable one), or the header is cut short
    NoContentSize,  // the frame header does not declare the content size
    TooLarge,       // declared size is 2^31 bytes or more (whole-buffer decompression only)
    TrailingData,   // more than exactly one frame
    Corrupt,        // the frame's data does not decode (truncated, damaged, bad checksum,
                    // or a window larger than a streamed frame may ask for)
    SizeMismatch,   // decoded to another length than declared
    OutOfMemory,    // the output buffer or the decoder's context could not be had
    Refused,        // the streamed content's receiver refused a piece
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

// The content size a zstd frame starting with these bytes declares; none
// when they do not hold a whole frame header that declares one (or are a
// skippable frame). Reads nothing but the header.
std::optional<std::uint64_t> declaredContentSize(const void* data, std::size_t size);

// The most content one zstd frame of frameBytes bytes can decode to: every
// block takes at least four bytes (its header and one byte repeated) and
// gives at most 128 KiB. A frame that declares more cannot be whole.
std::uint64_t mostContentOf(std::uint64_t frameBytes);

// Where streamed content goes, in order, in pieces of up to a megabyte.
class ContentSink {
public:
    virtual ~ContentSink() = default;
    // false stops the decoding (DecompressError::Refused).
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
};

// One zstd frame decoded as its compressed bytes arrive, under the rules of
// decompressBuffer except the content's size, which may be of any length: the
// frame declares its content size and is exactly one frame. Memory is bounded
// whatever the content: a frame asking for a window above maxWindowLog is
// refused as corrupt. One instance serves many frames (reset between them);
// one thread at a time.
class FrameDecoder {
public:
    static constexpr int maxWindowLog = 27;

    FrameDecoder();
    ~FrameDecoder();
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Starts a new frame; the content of the previous one is forgotten.
    void reset();
    // Decodes the next compressed piece into sink. The first error sticks:
    // every later call returns it without decoding.
    DecompressError feed(const void* data, std::size_t size, ContentSink& sink);
    // Whether what was fed is one whole frame of exactly its declared size;
    // hands sink the content still held. Call once, after the last piece.
    DecompressError finish(ContentSink& sink);

    // The content size the frame declares, once its header has arrived.
    std::optional<std::uint64_t> declaredSize() const;
    std::uint64_t produced() const { return written + held; }
    // Whether the frame's last block has been decoded.
    bool ended() const { return frameEnded; }

private:
    DecompressError flush(ContentSink& sink);
    DecompressError fail(DecompressError e) { return error = e; }
    DecompressError start(ContentSink& sink);
    DecompressError decode(const void* data, std::size_t size, ContentSink& sink);

    void* context = nullptr;  // ZSTD_DCtx, made once
    // The first bytes, held until they surely hold the whole frame header
    // (at most 18 bytes), which is checked before anything is decoded.
    std::uint8_t header[18] = {};
    std::size_t headerBytes = 0;
    std::optional<std::uint64_t> declared;  // set once the header passed
    bool frameEnded = false;                // the last block is decoded, all of it handed out or held
    DecompressError error = DecompressError::None;
    std::uint64_t written = 0;  // handed to the sink
    std::size_t held = 0;       // decoded, waiting in out
    std::unique_ptr<std::uint8_t[]> out;
};

}  // namespace base
