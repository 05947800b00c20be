#include "update/game/file_install.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <system_error>

#include "update/retry.h"

namespace update {

namespace fs = std::filesystem;

namespace {

// A partial file: this line, the validator of the reply its bytes came from
// on a line of its own, then the compressed bytes as received.
constexpr std::string_view partialMagic = "kzpartial 1\n";
constexpr std::size_t longestValidator = 1024;
// Reading a partial file back, a piece at a time.
constexpr std::size_t readBufferSize = 256 * 1024;

// Bytes on their way to the content's thread.
constexpr std::size_t handoffBlockSize = 256 * 1024;
constexpr std::size_t handoffBlocks = 8;  // 2 MiB per transfer
// Content on its way to the cryptographic hash's thread: larger blocks, fewer
// wake-ups (under Wine each a round trip through its server).
constexpr std::size_t cryptoBlockSize = 512 * 1024;
constexpr std::size_t cryptoBlocks = 4;  // 2 MiB per transfer

bool storable(const std::string& validator) {
    return !validator.empty() && validator.size() <= longestValidator &&
           validator.find_first_of("\r\n") == std::string::npos;
}

void removeQuietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

}  // namespace

// One attempt: the temporary output, the partial file, and the sinks that
// the transfer and the decoder write to.
class FileInstaller::Attempt : public net::BodySink {
public:
    Attempt(FileInstaller& owner_, Request request_)
        : owner(owner_),
          request(std::move(request_)),
          temporary(platform::temporaryFor(request.target)),
          partialName(partialPath(request.target, request.hash)) {
        owner.decoder.reset();
        owner.hasher.reset();
        owner.cryptoHasher.reset();
        owner.treeHasher.reset();
    }

    ~Attempt() override {
        keepQueued();
        keepEarly();  // an attempt that ended without installing them
        if (keepingFailed)
            removeQuietly(partialName);  // it may end in a piece half written
        if (output) {
            output.close();
            removeQuietly(temporary);
        }
    }

    bool createOutput() {
        // A name no attempt used before: nothing to clear away first (one
        // file call less a file), unless a leftover happens to hold it.
        output = platform::File::createTemporary(temporary, request.kind);
        if (!output)
            output = platform::File::create(temporary, request.kind);
        return static_cast<bool>(output);
    }

    // Takes up the bytes an earlier attempt kept, through the decoder, so
    // that only the rest need be asked for. A partial file that does not
    // read back as the start of a frame is dropped.
    void loadPartial() {
        if (request.noPartialThere)
            return;
        partial = platform::File::openOwn(partialName);
        if (!partial)
            return;
        std::string kept = readHeader();
        if (kept.empty()) {
            dropPartial();
            return;
        }
        partialBytes.store(partial.size().value_or(0));
        std::uint8_t* buffer = owner.readBuffer.get();
        for (;;) {
            std::optional<std::size_t> got = partial.read(buffer, readBufferSize);
            if (!got || (*got > 0 && !decode(buffer, *got))) {
                restart();
                dropPartial();
                return;
            }
            if (*got == 0)
                break;
            held += *got;
        }
        validator = std::move(kept);
        resumed = held > 0;
        askRoom();
    }

    // Whether the kept bytes' frame already decided the attempt: no room
    // for its content, or more content than the file may have.
    bool refusedWhileLoading() const { return trouble == Trouble::NoRoom || trouble == Trouble::TooLarge; }

    // Whether the partial file held the whole frame: nothing to ask for.
    bool wholeFrameHeld() const { return resumed && owner.decoder.ended(); }

    net::ResumeFrom resumeFrom() const { return net::ResumeFrom{static_cast<std::int64_t>(held), validator}; }
    std::uint64_t continuedFrom() const { return continued; }

    bool begin(const net::Reply& reply) override {
        if (!takeReply(reply))
            return false;
        handOffIfLarge();
        return true;
    }

    bool takeReply(const net::Reply& reply) {
        if (reply.length >= 0 && static_cast<std::uint64_t>(reply.length) > request.maxBytes) {
            trouble = Trouble::OverCap;  // nothing of it is worth fetching
            return false;
        }
        if (reply.start > 0 && static_cast<std::uint64_t>(reply.start) == held) {
            continued = held;
            return true;  // the rest of what is held follows
        }
        if (reply.start != 0) {
            trouble = Trouble::BadRange;
            return false;
        }
        // The whole resource, from its first byte: what is held is of no use.
        if (held > 0)
            restart();
        resumed = false;
        if (!storable(reply.validator)) {
            dropPartial();  // without a validator nothing could be continued
            return true;
        }
        validator = reply.validator;
        early.clear();
        if (!partial && request.listedBytes < request.contentThreadFrom) {
            deferred = true;  // a partial file only once the body outgrows unkeptBytes
            return true;
        }
        startPartial();
        return true;
    }

    // The partial file, afresh, holding the validator.
    void startPartial() {
        deferred = false;
        partialMaybeThere = true;
        if (!partial)
            partial = platform::File::create(partialName, platform::FileKind::Data);
        else if (!partial.truncate(0))
            dropPartial();
        partialBytes.store(0);
        std::string header = std::string(partialMagic) + validator + "\n";
        if (partial && !partial.write(header.data(), header.size()))
            dropPartial();
        else if (partial)
            partialBytes.store(header.size());
    }

    // The bytes held in memory, into a partial file after all.
    void spill() {
        startPartial();
        if (partial && !early.empty()) {
            if (partial.write(early.data(), early.size()))
                partialBytes.fetch_add(early.size());
            else
                keepingFailed = true;
        }
        early = base::ByteBuffer();
    }

    // An attempt that ends without installing what it holds in memory keeps
    // it, as it would have kept it on disk.
    void keepEarly() {
        if (deferred && !early.empty())
            spill();
    }

    bool write(const std::uint8_t* data, std::size_t size) override {
        if (size > request.maxBytes - std::min(held, request.maxBytes)) {
            trouble = Trouble::OverCap;
            return false;
        }
        // The frame's header says how large the content is before any of it
        // is written: nothing is decoded that could not fit.
        if (held == 0 && declared.load() == unknownSize) {
            if (std::optional<std::uint64_t> frameSize = base::declaredContentSize(data, size))
                declared.store(*frameSize);
            if (!askRoom())
                return false;
        }
        held += size;
        if (!(streaming ? owner.handoff.put(data, size) : keepAndDecode(data, size)))
            return false;
        handOffIfLarge();  // the frame may just have declared its size
        return askRoom();
    }
    std::size_t room(const std::function<void()>& wake) override {
        return streaming ? owner.handoff.room(wake) : SIZE_MAX;
    }

    Outcome finish(const net::StreamResult& result) {
        if (result.end == net::StreamEnd::Aborted)
            keepQueued();
        else
            settleContent();
        std::string http = "HTTP " + std::to_string(result.httpStatus);
        switch (result.end) {
        case net::StreamEnd::Aborted: return {Result::Aborted};
        case net::StreamEnd::Refused: return refused();
        case net::StreamEnd::Transient: return {Result::Transient, -1, "transfer error: " + result.error};
        case net::StreamEnd::Permanent: return {Result::Failed, -1, "transfer error: " + result.error};
        case net::StreamEnd::Complete: break;
        }
        long status = result.httpStatus;
        if (status >= 200 && status < 300) {
            // The frame may have declared its size only in the last bytes handed off.
            if (!askRoom())
                return refused();
            return verify();
        }
        if (status == 416) {  // no such range: what was kept does not belong to the file
            dropPartial();
            return {Result::Transient, -1, http};
        }
        if (isPassingStatus(status))
            return {Result::Transient, result.retryAfterSeconds, http};
        return {Result::Failed, -1, http};
    }

    // The frame must be whole and hash to the listed content; then the
    // temporary takes the target's place.
    Outcome verify() {
        base::DecompressError error = owner.decoder.finish(content);
        if (trouble == Trouble::None)
            trouble = decodeTrouble;
        // The bytes kept are good; the disk is not.
        if (trouble == Trouble::NoSpace)
            return {Result::NoRoom, -1, "no space: the disk is full"};
        if (trouble == Trouble::Disk)
            return {Result::Failed, -1, "cannot be written"};
        if (error == base::DecompressError::Corrupt && !owner.decoder.ended())
            return {Result::Transient, -1, "the body ended before its frame"};  // a transfer cut short
        const bool cryptoMismatch = request.blake2bTree ? owner.treeHasher.digest() != *request.blake2bTree
                                    : request.blake2b   ? owner.cryptoHasher.digest() != *request.blake2b
                                                        : false;
        if (error != base::DecompressError::None || owner.hasher.digest() != request.hash || cryptoMismatch) {
            // Kept bytes may have been damaged on disk: start afresh.
            dropPartial();
            return {resumed ? Result::Transient : Result::Failed, -1,
                    error != base::DecompressError::None ? "not one whole zstd frame"
                    : cryptoMismatch && owner.hasher.digest() == request.hash
                        ? "cryptographic hash mismatch (the content hash matches: forged)"
                        : "hash mismatch"};
        }
        const bool atTarget = request.placeAt.empty() || request.placeAt == request.target;
        if (!platform::placeFile(output, temporary, atTarget ? request.target : request.placeAt, request.durability,
                                 nullptr, atTarget ? request.targetName : platform::TargetName::Unknown))
            return {Result::Failed, -1, "cannot take its place (in use, or something else in the way)"};
        outputBytes.store(0);
        dropPartial();
        return {Result::Installed};
    }

    // What is on disk of the attempt, for the disk-space check.
    std::uint64_t bytesOnDisk() const { return outputBytes.load() + partialBytes.load(); }

private:
    enum class Trouble { None, Disk, NoSpace, Corrupt, OverCap, BadRange, NoRoom, TooLarge };

    // Decoded content: into the hash and the temporary file.
    struct Content : base::ContentSink {
        explicit Content(Attempt& attempt_) : attempt(attempt_) {}
        bool write(const std::uint8_t* data, std::size_t size) override {
            attempt.owner.hasher.update(data, size);
            if (attempt.request.blake2bTree)
                attempt.owner.treeHasher.update(data, size);  // its leaves go to its own threads
            else if (attempt.cryptoStreaming)
                attempt.owner.cryptoHandoff.put(data, size);
            else if (attempt.request.blake2b)
                attempt.owner.cryptoHasher.update(data, size);
            if (attempt.output.write(data, size)) {
                attempt.outputBytes.fetch_add(size);
                return true;
            }
            attempt.decodeTrouble = attempt.output.outOfSpace() ? Trouble::NoSpace : Trouble::Disk;
            return false;
        }
        Attempt& attempt;
    };

    // From here on, the content's thread takes the bytes, if the file is
    // large: listed so, or declared so by its frame (highly compressible
    // content is listed small). What came before is decoded already.
    void handOffIfLarge() {
        std::uint64_t frameSize = declared.load();
        bool large = request.listedBytes >= request.contentThreadFrom ||
                     (frameSize != unknownSize && frameSize >= request.contentThreadFrom);
        if (streaming || !large)
            return;
        if (request.blake2b && !request.blake2bTree) {
            owner.cryptoHandoff.open([this](const std::uint8_t* data, std::size_t size) {
                owner.cryptoHasher.update(data, size);
                return true;
            });
            cryptoStreaming = true;
        }
        owner.handoff.open([this](const std::uint8_t* data, std::size_t size) { return keepAndDecode(data, size); });
        streaming = true;
    }

    // The content's thread has stopped: the hash's takes what it was handed
    // (all of it, when a verdict follows; none otherwise).
    void settleCrypto(bool verdict) {
        if (!cryptoStreaming)
            return;
        if (verdict)
            owner.cryptoHandoff.drain();
        else
            owner.cryptoHandoff.discard();
        cryptoStreaming = false;
    }

    // Keeps the next bytes received in the partial file and decodes them: on
    // the content's thread when handing off. Keeping them only spares a later
    // download: a failure to keep them is no failure of this one.
    bool keepAndDecode(const std::uint8_t* data, std::size_t size) {
        if (deferred) {
            if (early.size() + size <= FileInstaller::unkeptBytes) {
                early.insert(early.end(), data, data + size);
                return keepOnly.load() || decode(data, size);
            }
            spill();
        }
        if (partial && !partial.write(data, size)) {
            partial.close();
            keepingFailed = true;
        } else if (partial) {
            partialBytes.fetch_add(size);
        }
        return keepOnly.load() || decode(data, size);
    }

    // Decodes the next compressed bytes into the hash and the temporary file.
    // false once that fails.
    bool decode(const std::uint8_t* data, std::size_t size) {
        base::DecompressError error = owner.decoder.feed(data, size, content);
        if (std::optional<std::uint64_t> frameSize = owner.decoder.declaredSize())
            declared.store(*frameSize);
        if (error == base::DecompressError::None && decodeTrouble == Trouble::None)
            return true;
        if (decodeTrouble == Trouble::None)
            decodeTrouble = Trouble::Corrupt;
        return false;
    }

    // Waits for the content's thread to take every byte handed to it: from
    // here on the decoder, the hash and the temporary file are this thread's.
    void settleContent() {
        if (streaming) {
            owner.handoff.drain();
            streaming = false;
        }
        settleCrypto(true);
        if (trouble == Trouble::None)
            trouble = decodeTrouble;
        if (keepingFailed)
            dropPartial();
        keepingFailed = false;
    }

    // An attempt that ends without a verdict (the window closed, the
    // transfer was stopped) still keeps every byte that arrived, for the
    // next attempt: what the content's thread has queued reaches the partial
    // file, undecoded, since nothing will read this attempt's content.
    void keepQueued() {
        if (!streaming)
            return;
        keepOnly.store(true);
        owner.handoff.drain();
        streaming = false;
        settleCrypto(false);
    }

    // Once the frame has declared its content size: whether there is room.
    bool askRoom() {
        std::uint64_t size = declared.load();
        if (roomAsked || size == unknownSize)
            return true;
        roomAsked = true;
        // No body within the cap decodes to that much: the claim is no file
        // of the game, and no need for disk space that others must wait on.
        if (size > base::mostContentOf(request.maxBytes)) {
            trouble = Trouble::TooLarge;
            return false;
        }
        if (!request.roomFor || request.roomFor(size))
            return true;
        trouble = Trouble::NoRoom;
        return false;
    }

public:
    // The attempt's end once the sink refused the body, or the kept bytes
    // decided it.
    Outcome refused() {
        switch (trouble) {
        case Trouble::NoRoom: return {Result::NoRoom, -1, "no space"};  // the bytes kept are still good
        case Trouble::NoSpace: return {Result::NoRoom, -1, "no space: the disk is full"};  // nor are they
        case Trouble::BadRange: dropPartial(); return {Result::Transient, -1, "the server sent a range not asked for"};
        case Trouble::Corrupt:
            dropPartial();
            return {resumed ? Result::Transient : Result::Failed, -1, "not one whole zstd frame"};
        case Trouble::OverCap: dropPartial(); return {Result::Failed, -1, "longer than its listed size"};
        case Trouble::TooLarge:
            dropPartial();
            return {
                resumed ? Result::Transient : Result::Failed, -1,
                "larger than a game file may be (its frame declares " + std::to_string(declared.load()) + " bytes)"};
        case Trouble::Disk:
        case Trouble::None: break;
        }
        dropPartial();
        return {Result::Failed, -1, "cannot be written"};
    }

private:
    // Everything decoded so far is forgotten.
    void restart() {
        owner.decoder.reset();
        owner.hasher.reset();
        owner.cryptoHasher.reset();
        owner.treeHasher.reset();
        if (!output.truncate(0))
            trouble = Trouble::Disk;
        outputBytes.store(0);
        decodeTrouble = Trouble::None;
        declared.store(unknownSize);
        held = 0;
        roomAsked = false;
    }

    void dropPartial() {
        deferred = false;
        early = base::ByteBuffer();
        if (partial)
            partial.close();
        if (partialMaybeThere)
            removeQuietly(partialName);
        partialBytes.store(0);
        validator.clear();
    }

    // The validator a partial file starts with; empty when it has none.
    std::string readHeader() {
        char header[partialMagic.size() + longestValidator + 1];
        std::size_t have = 0;
        while (have < sizeof header) {
            std::optional<std::size_t> got = partial.read(header + have, sizeof header - have);
            if (!got || *got == 0)
                break;
            have += *got;
        }
        std::string_view text(header, have);
        std::size_t end = text.find('\n', partialMagic.size());
        if (!text.starts_with(partialMagic) || end == std::string_view::npos || !partial.seek(end + 1))
            return {};
        return std::string(text.substr(partialMagic.size(), end - partialMagic.size()));
    }

    FileInstaller& owner;
    const Request request;
    fs::path temporary;
    fs::path partialName;
    platform::File output;
    platform::File partial;  // open while bytes are being kept
    // No partial file yet: the body's first bytes, held until it outgrows
    // unkeptBytes or the attempt ends without installing them.
    bool deferred = false;
    base::ByteBuffer early;
    // Whether anything may be at the partial file's name: not when the
    // caller knew none was there and this attempt made none.
    bool partialMaybeThere = !request.noPartialThere;
    std::string validator;        // of the bytes in the partial file
    std::uint64_t held = 0;       // compressed bytes through the decoder
    bool resumed = false;         // some of them came from a partial file
    std::uint64_t continued = 0;  // of them, what the reply goes on from
    Trouble trouble = Trouble::None;
    bool roomAsked = false;  // roomFor has been told this frame's size
    // The content's side: the decoder's and the file's trouble, and the size
    // the frame declares. Written on the content's thread while streaming.
    static constexpr std::uint64_t unknownSize = UINT64_MAX;
    Trouble decodeTrouble = Trouble::None;
    bool keepingFailed = false;  // the partial file could not take the bytes
    std::atomic<std::uint64_t> declared{unknownSize};
    bool streaming = false;             // bytes are being handed to it
    bool cryptoStreaming = false;       // and its content to the hash's thread
    std::atomic<bool> keepOnly{false};  // the bytes still queued are only kept
    // Written on the content's thread while streaming, read on the worker.
    std::atomic<std::uint64_t> outputBytes{0};
    std::atomic<std::uint64_t> partialBytes{0};
    Content content{*this};
};

FileInstaller::FileInstaller()
    : readBuffer(new std::uint8_t[readBufferSize]),
      handoff(handoffBlockSize, handoffBlocks),
      cryptoHandoff(cryptoBlockSize, cryptoBlocks) {}

FileInstaller::~FileInstaller() = default;

fs::path FileInstaller::partialPath(const fs::path& target, std::uint64_t hash) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".%016llx.partial", static_cast<unsigned long long>(hash));
    fs::path path = target;
    path += suffix;
    return path;
}

bool FileInstaller::begin(Request request, Outcome& ended) {
    underWay = std::make_unique<Attempt>(*this, std::move(request));
    if (!underWay->createOutput())
        ended = {Result::Failed, -1, "cannot make its temporary file"};
    else if (underWay->loadPartial(); underWay->refusedWhileLoading())
        ended = underWay->refused();
    else if (underWay->wholeFrameHeld())
        ended = underWay->verify();
    else
        return true;
    underWay.reset();
    return false;
}

net::ResumeFrom FileInstaller::resumeFrom() const {
    return underWay->resumeFrom();
}

net::BodySink& FileInstaller::sink() {
    return *underWay;
}

FileInstaller::Outcome FileInstaller::finish(const net::StreamResult& result) {
    Outcome outcome = underWay->finish(result);
    underWay.reset();
    return outcome;
}

void FileInstaller::drop() {
    underWay.reset();
}

std::uint64_t FileInstaller::bytesOnDisk() const {
    return underWay ? underWay->bytesOnDisk() : 0;
}

std::uint64_t FileInstaller::continuedFrom() const {
    return underWay ? underWay->continuedFrom() : 0;
}

}  // namespace update
