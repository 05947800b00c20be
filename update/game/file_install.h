#pragma once
// One game file from the content server to its place under "DataNew",
// streamed (one installer per transfer that runs at a time): the compressed
// body flows through the frame decoder and the content hash into a temporary
// file beside the target, which takes the target's place (or the place it
// waits in, in a staged update) once verified.
// Nothing of the file is held whole in memory; a large file's content is
// decoded on a thread of its own while the next bytes arrive.
//
// The compressed bytes received are kept in a partial file beside the target,
// named after the content hash, so that a later attempt (in this run, or the
// next after a close, a kill or a power cut) asks only for the rest. A body
// that ends within its first unkeptBytes makes none: those bytes are held in
// memory and written to a partial file only if the attempt ends without them
// installed (a file's creation and removal cost more than fetching so few
// again would, above all where each file call is slow, as under Wine).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/crypto.h"
#include "base/decompress.h"
#include "base/handoff.h"
#include "base/hash.h"
#include "base/tree_hash.h"
#include "net/downloader.h"
#include "platform/file.h"

namespace update {

class FileInstaller {
public:
    static constexpr std::size_t unkeptBytes = 64u << 10;

    struct Request {
        std::string url;
        std::filesystem::path target;
        // Where verified content goes: the target itself when empty, or a
        // name beside it where it waits to be placed (a staged update).
        std::filesystem::path placeAt = {};
        std::uint64_t hash = 0;
        // The content's cryptographic hash, checked too when given (signed
        // releases).
        std::optional<base::CryptoHash> blake2b = {};
        // Its tree hash, checked instead when given: its leaves on several
        // threads, so that a large file's check keeps up with a fast line.
        std::optional<base::CryptoHash> blake2bTree = {};
        platform::Durability durability = platform::Durability::Cached;
        platform::FileKind kind = platform::FileKind::Data;
        // Of the compressed body: a bound on what is fetched and kept. A
        // reply that announces more, or a body that grows past it, fails.
        std::uint64_t maxBytes = 0;
        std::uint64_t listedBytes = 0;  // the compressed size the manifest lists
        // A file listed this large, or whose frame declares this much
        // content, is decoded, hashed and written on a thread of its own.
        std::uint64_t contentThreadFrom = UINT64_MAX;
        // Told the content size once the frame declares it; false when there
        // is no room for that much, which ends the attempt.
        std::function<bool(std::uint64_t)> roomFor = {};
        // The caller knows that no partial file is there (it looked, and no
        // attempt has run since): spares looking again.
        bool noPartialThere = false;
        // What the caller knows of the target's name (Free: it looked, and
        // found nothing of it in any letter case).
        platform::TargetName targetName = platform::TargetName::Unknown;
    };

    enum class Result {
        Installed,
        Transient,  // failed for a reason that may pass: worth another attempt
        Failed,     // another attempt would fail alike
        Aborted,    // by the progress callback
        NoRoom,     // roomFor said so, or the disk filled up
    };
    // How an attempt ended.
    struct Outcome {
        Result result = Result::Failed;
        std::int64_t retryAfterSeconds = -1;  // what the server asked to wait, if it did
        std::string why = {};                 // for the log, when it did not install
    };

    FileInstaller();
    ~FileInstaller();
    FileInstaller(const FileInstaller&) = delete;
    FileInstaller& operator=(const FileInstaller&) = delete;

    // Makes ready one attempt at the file: its temporary file, and the bytes
    // kept by an earlier one. false when the attempt ended without needing a
    // transfer (the kept bytes were the whole file, no room, no temporary
    // file), with its outcome in `ended`. Otherwise the attempt goes on with
    // a stream of request.url from resumeFrom() into sink(), then finish().
    bool begin(Request request, Outcome& ended);
    net::ResumeFrom resumeFrom() const;
    net::BodySink& sink();
    // Ends the attempt begun: the target is replaced only by verified
    // content; the temporary file never outlives the attempt.
    Outcome finish(const net::StreamResult& result);
    // Ends the attempt begun without a verdict (its transfer was stopped);
    // the bytes received so far stay kept.
    void drop();
    // What the attempt under way has on disk now: its temporary file and
    // the bytes kept for resuming (worker).
    std::uint64_t bytesOnDisk() const;
    // The kept bytes that the reply under way goes on from (0 until a reply
    // continues them): the transfer's progress counts them, though they did
    // not arrive with it.
    std::uint64_t continuedFrom() const;

    // Where the compressed bytes of target's content with this hash are kept.
    static std::filesystem::path partialPath(const std::filesystem::path& target, std::uint64_t hash);

private:
    class Attempt;
    // Reused by every attempt: the decoder's context, the hash state, the
    // buffer that reads a partial file back, the thread that decodes a large
    // file's content while its next bytes arrive, and the one that takes
    // that content's cryptographic hash beside it (it costs as much as the
    // decoding: one thread for both would halve a large file's pace).
    base::FrameDecoder decoder;
    base::ContentHasher hasher;
    base::CryptoHasher cryptoHasher;
    base::TreeHasher treeHasher{base::TreeHasher::defaultThreads()};
    std::unique_ptr<std::uint8_t[]> readBuffer;
    base::Handoff handoff;
    base::Handoff cryptoHandoff;
    std::unique_ptr<Attempt> underWay;  // the attempt begun, until it ends
};

}  // namespace update
