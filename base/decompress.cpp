#include "base/decompress.h"

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <new>

// The frame header reader is not yet in the stable interface.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

namespace base {

namespace {

// Decoded content is handed on in pieces this large: few writes to disk.
constexpr std::size_t outputSize = std::size_t{1} << 20;

DecompressError errorOf(std::size_t code) {
    return ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation ? DecompressError::OutOfMemory
                                                                   : DecompressError::Corrupt;
}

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
    // A few bytes may declare a gigabyte: no room is made for what they
    // cannot hold.
    if (declared > mostContentOf(size))
        return fail(DecompressError::Corrupt);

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
        return fail(ZSTD_getErrorCode(produced) == ZSTD_error_memory_allocation ? DecompressError::OutOfMemory
                                                                                : DecompressError::Corrupt);
    }
    if (produced != result.bytes.size())
        return fail(DecompressError::SizeMismatch);
    return result;
}

// Applies no upper limit, so it can return sizes that decompressBuffer refuses.
std::optional<std::uint64_t> declaredContentSize(const void* data, std::size_t size) {
    std::uint32_t magic = 0;
    if (size < sizeof magic)
        return std::nullopt;
    std::memcpy(&magic, data, sizeof magic);
    if (magic != ZSTD_MAGICNUMBER)
        return std::nullopt;  // skippable frames declare 0 and hold nothing
    unsigned long long declared = ZSTD_getFrameContentSize(data, size);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN)
        return std::nullopt;
    return declared;
}

std::uint64_t mostContentOf(std::uint64_t frameBytes) {
    constexpr std::uint64_t smallestBlock = 4;
    constexpr std::uint64_t perByte = ZSTD_BLOCKSIZE_MAX / smallestBlock;
    return frameBytes > UINT64_MAX / perByte ? UINT64_MAX : frameBytes * perByte;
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
    case DecompressError::Refused: return "content refused by its receiver";
    }
    return "unknown";
}

// Allocation failures do not throw: without the buffer or the context, context stays null and
// reset() turns that into a lasting OutOfMemory, which feed() and finish() then return.
FrameDecoder::FrameDecoder() : out(new (std::nothrow) std::uint8_t[outputSize]) {
    ZSTD_DCtx* dctx = out ? ZSTD_createDCtx() : nullptr;
    if (dctx && ZSTD_isError(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, maxWindowLog))) {
        ZSTD_freeDCtx(dctx);
        dctx = nullptr;
    }
    context = dctx;
    reset();
}

FrameDecoder::~FrameDecoder() {
    ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(context));
}

void FrameDecoder::reset() {
    // Resetting only the session keeps the window limit set in the constructor.
    if (context)
        ZSTD_DCtx_reset(static_cast<ZSTD_DCtx*>(context), ZSTD_reset_session_only);
    headerBytes = 0;
    declared.reset();
    frameEnded = false;
    error = context ? DecompressError::None : DecompressError::OutOfMemory;
    written = 0;
    held = 0;
}

std::optional<std::uint64_t> FrameDecoder::declaredSize() const {
    return declared;
}

DecompressError FrameDecoder::feed(const void* data, std::size_t size, ContentSink& sink) {
    if (error != DecompressError::None || size == 0)
        return error;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    if (!declared) {
        // With pieces of 10 and 20 bytes, the first is only stored; the second gives 8 bytes to
        // complete the 18, start() checks and decodes those, and the remaining 12 go to decode().
        std::size_t taken = std::min(size, sizeof header - headerBytes);
        std::memcpy(header + headerBytes, bytes, taken);
        headerBytes += taken;
        if (headerBytes < sizeof header)
            return error;
        if (start(sink) != DecompressError::None)
            return error;
        bytes += taken;
        size -= taken;
    }
    return decode(bytes, size, sink);
}

DecompressError FrameDecoder::start(ContentSink& sink) {
    // The rules of decompressBuffer, in its order, on the header alone.
    std::uint32_t magic = 0;
    if (headerBytes < sizeof magic)
        return fail(DecompressError::NotZstd);
    std::memcpy(&magic, header, sizeof magic);
    if (magic != ZSTD_MAGICNUMBER)
        return fail(DecompressError::NotZstd);
    ZSTD_frameHeader frame{};
    // The result is 0 for a complete header, a positive byte count when more is needed, or an
    // error code, so one test covers both failures.
    if (ZSTD_getFrameHeader(&frame, header, headerBytes) != 0)
        return fail(DecompressError::NotZstd);  // damaged, or cut short
    if (frame.frameContentSize == ZSTD_CONTENTSIZE_UNKNOWN)
        return fail(DecompressError::NoContentSize);
    // The library skips its own window limit for content that fits its
    // output at once; the rule holds for every frame alike.
    if (frame.windowSize > (std::uint64_t{1} << maxWindowLog))
        return fail(DecompressError::Corrupt);
    // Must be set before decode(), which compares against it. It also tells feed() that the header
    // has passed. The stored bytes may already include block data, so they are decoded, not just
    // skipped.
    declared = frame.frameContentSize;
    return decode(header, headerBytes, sink);
}

DecompressError FrameDecoder::decode(const void* data, std::size_t size, ContentSink& sink) {
    auto* dctx = static_cast<ZSTD_DCtx*>(context);
    ZSTD_inBuffer input{data, size, 0};
    // A full output may leave decoded bytes inside the context: go round
    // until the input is used up and nothing more waits there.
    bool outputFull = false;
    while (input.pos < input.size || outputFull) {
        // Only leftover input can bring the loop here after the end, since outputFull is false
        // once the frame has ended.
        if (frameEnded)
            return fail(DecompressError::TrailingData);
        if (held == outputSize && flush(sink) != DecompressError::None)
            return error;
        // Starting at held appends to what earlier calls left, so small inputs still reach the
        // sink as full pieces.
        ZSTD_outBuffer output{out.get(), outputSize, held};
        std::size_t result = ZSTD_decompressStream(dctx, &output, &input);
        held = output.pos;
        if (ZSTD_isError(result))
            return fail(errorOf(result));
        // Checked before these bytes can be flushed, so the sink never receives more than the
        // declared size.
        if (produced() > *declared)
            return fail(DecompressError::SizeMismatch);
        frameEnded = result == 0;  // the frame's end, all of it handed out
        // If the input runs out just as held reaches 1048576, one more round flushes the buffer
        // and calls the decoder with no input, to fetch what it still holds.
        outputFull = !frameEnded && held == outputSize;
    }
    return error;
}

// Empty content never reaches the sink: with held at 0, write() is not called.
DecompressError FrameDecoder::flush(ContentSink& sink) {
    if (held > 0 && !sink.write(out.get(), held))
        return fail(DecompressError::Refused);
    written += held;
    held = 0;
    return error;
}

DecompressError FrameDecoder::finish(ContentSink& sink) {
    if (error == DecompressError::None && !declared)
        start(sink);  // a stream shorter than the longest header
    if (error != DecompressError::None)
        return error;
    // The remaining content is handed over before the checks below, so a truncated frame's decoded
    // bytes reach the sink too. The receiver must not take the content as complete until this
    // method returns None.
    if (flush(sink) != DecompressError::None)
        return error;
    if (!frameEnded)
        return fail(DecompressError::Corrupt);  // cut short
    if (written != *declared)
        return fail(DecompressError::SizeMismatch);
    return error;
}

}  // namespace base
