#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/byte_buffer.h"

class Logger;

namespace net {

class TrustAnchors;

// What a progress callback answers: go on, or end the transfer.
enum class TransferVerdict { GoOn, Stop };
// Called as a transfer moves: client pointer, the bytes of the whole
// resource (0 while unknown), the bytes of it received so far.
using ProgressCallback = TransferVerdict (*)(void* client, std::int64_t total, std::int64_t received);

// How a transfer failed at the proxy it went through, if it did: the proxy
// refused the tunnel (its answer to CONNECT, a 407 for credentials it did not
// take among them), or could not be reached or reach the server.
enum class ProxyFault { None, Refused, Failed };

// What one transfer brought.
struct Transfer {
    base::ByteBuffer body;  // every body byte received, in order; an HTTP error page too
    bool complete = false;  // the transfer ran to its end (whatever the HTTP status)
    long httpStatus = 0;    // 0 when no response arrived
    // Why it did not run to its end: libcurl's words, or the limit the body
    // outgrew; empty when it did.
    std::string error;
    // A transfer that did not complete for a reason that may pass (as a
    // stream's StreamEnd::Transient: refused, reset or cut, stalled, timed out).
    bool passing = false;
    // What a 429 or 503 reply asks the client to wait, in seconds; -1 when it asks nothing.
    std::int64_t retryAfterSeconds = -1;
    ProxyFault proxyFault = ProxyFault::None;
};

// A transfer that receives fewer than minimumBytesPerSecond for stallSeconds
// is a failed transfer; so is a connection not made within connectSeconds, and
// a document not received whole within documentSeconds. A file transfer that
// keeps moving has no overall limit.
struct TransferTimeouts {
    long connectSeconds = 30;
    long stallSeconds = 60;
    // A byte a second would let a server hold a player at one status for ever.
    long minimumBytesPerSecond = 1024;
    long documentSeconds = 120;
    // Once a streamed file's request is sent, its reply's headers must be
    // there within this: a server that sends them a byte at a time would
    // otherwise hold the transfer for the whole stall window. A document's
    // reply must have begun within it (a server that never answers).
    long headerSeconds = 20;
};

// The reply a streamed body belongs to (the last one, after any redirects).
struct Reply {
    long httpStatus = 0;
    // Where the body starts within the whole resource: 0 for a whole body,
    // the first byte named by a 206's Content-Range, -1 when it names none.
    std::int64_t start = 0;
    // What a later request may send as If-Range to continue this body: a
    // strong ETag; without any ETag, a Last-Modified that is a strong
    // validator (the reply's Date at least a second later); empty otherwise.
    std::string validator;
    // The whole resource's length as announced (a 200's Content-Length, the
    // total of a 206's Content-Range); -1 when unknown.
    std::int64_t length = -1;
};

// Where a streamed body goes, on the thread that runs the transfer.
class BodySink {
public:
    virtual ~BodySink() = default;
    // A successful (2xx) reply's body follows, possibly empty. false ends the
    // transfer; no write follows.
    virtual bool begin(const Reply& reply) = 0;
    // The next piece of that body; false ends the transfer.
    virtual bool write(const std::uint8_t* data, std::size_t size) = 0;
    // How much write() would take now without waiting. A group hands a large
    // stream's bytes only to a sink with room, so that one that is behind
    // does not hold up the others; a sink that has too little calls wake
    // (from any thread, at most once) when it has room again.
    virtual std::size_t room(const std::function<void()>& wake) {
        (void)wake;
        return SIZE_MAX;
    }
};

// The part of a resource a stream asks for: all of it, or what follows the
// bytes already held, when the resource is still the one they came from.
struct ResumeFrom {
    std::int64_t offset = 0;  // bytes held; 0 asks for the whole resource
    std::string validator;    // Reply::validator of the reply they came from
};

// How a stream ended.
enum class StreamEnd {
    Complete,   // the reply arrived whole, whatever its HTTP status
    Aborted,    // by the progress callback
    Refused,    // by the sink
    Transient,  // connection refused, reset or cut; stalled; timed out: may work when tried again
    Permanent,  // anything else (server not trusted, name unknown, ...): trying again will not help
};

struct StreamResult {
    StreamEnd end = StreamEnd::Permanent;
    long httpStatus = 0;  // 0 when no reply arrived
    // What a 429 or 503 reply asks the client to wait, in seconds (its
    // Retry-After, seconds or a date); -1 when it asks nothing.
    std::int64_t retryAfterSeconds = -1;
    // Why the transfer failed, in the library's words; empty when it did not.
    std::string error;
    // The server declined the request before any reply (HTTP/2's
    // REFUSED_STREAM, GOAWAY, ENHANCE_YOUR_CALM): a server shedding load or
    // moving its connections, which says nothing of the file. A Transient end.
    bool declined = false;
};

// What a streamed body is like. A small one travels beside many others, as a
// stream of a shared (HTTP/2) connection where the server offers one. A large
// one (many megabytes) arrives in larger pieces and over a connection of its
// own (HTTP/1.1): one connection for several large bodies caps their speed at
// what one connection carries, on both ends.
enum class BodySize { Small, Large };

// Documents (the manifests, the news document and its pictures) are small and
// must arrive within a bounded time; files (of the game, the launcher) may
// take as long as they keep moving.
enum class TransferKind { Document, File };

// HTTPS transfers. One instance, created on the main thread before the worker
// starts and destroyed after it has been joined: it owns the trusted
// certificate authorities, the transfer library's global state and the
// connections, TLS sessions and names that its transfers share (a transfer
// takes up a connection that an earlier one left open).
class Downloader {
public:
    // compressedBundle: one zstd frame holding the PEM certificate authorities
    // that alone are trusted.
    // logger (may be null) receives the destruction line.
    explicit Downloader(std::span<const std::uint8_t> compressedBundle, TransferTimeouts timeouts = {},
                        Logger* logger = nullptr);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Number of certificate authorities trusted.
    std::size_t trustedAuthorities() const;
    // The limits every transfer is held to.
    const TransferTimeouts& limits() const { return timeouts; }

    // Fetches url (HTTPS only, redirects too) into memory. progress is called
    // with client throughout and aborts the transfer by returning non-zero. A
    // body that would exceed maxBytes ends the transfer and is dropped. Never
    // throws; one transfer at a time, on the calling thread.
    Transfer fetch(const std::string& url, ProgressCallback progress, void* client, std::size_t maxBytes,
                   TransferKind kind) const;

    // Several documents fetched side by side, each as fetch would fetch it
    // alone: where the server carries many streams on one connection they
    // cost one round trip together. One Transfer per request, in order.
    struct DocumentRequest {
        std::string url;
        std::size_t maxBytes = 0;
        ProgressCallback progress = nullptr;
        void* client = nullptr;
    };
    std::vector<Transfer> fetchAll(const std::vector<DocumentRequest>& requests) const;

    // Streams a file (url as for fetch) into sink, piece by piece as it
    // arrives: nothing of the body is held here. With a resume offset it asks
    // for the rest only (Range, guarded by If-Range): the sink sees in
    // Reply::start whether it gets the rest or the whole resource again.
    // progress counts the whole resource when the rest arrives. The body of a
    // reply that is not a success is dropped. Never throws; one transfer at a
    // time, on the calling thread.
    StreamResult stream(const std::string& url, const ResumeFrom& resume, BodySink& sink, ProgressCallback progress,
                        void* client) const;

    // Streams side by side, each as stream would run it alone; their
    // callbacks run inside run(), on the calling thread. Small bodies share
    // an HTTP/2 connection where the server offers one, or over HTTP/1.1
    // take a connection of their own, of at most connectionsAtMost per server
    // (the shared one included), and the others wait for one to be free. A
    // large body is received and decrypted on a thread of its own, over a
    // connection of its own that it keeps for the next large body.
    // Destroying the group ends whatever still runs.
    class Group {
    public:
        Group(const Downloader& downloader, std::size_t connectionsAtMost);
        ~Group();
        Group(const Group&) = delete;
        Group& operator=(const Group&) = delete;

        // Starts a stream under the caller's tag (one stream per tag at a
        // time); false when it could not start.
        bool start(int tag, const std::string& url, const ResumeFrom& resume, BodySink& sink, ProgressCallback progress,
                   void* client, BodySize size);
        // Moves the streams on; when none ends, waits up to `milliseconds`
        // for something to happen. The tags of the streams that ended, with
        // how they ended.
        std::vector<std::pair<int, StreamResult>> run(int milliseconds);
        // Ends every stream at once; their sinks hear nothing more.
        void abortAll();
        std::size_t running() const;
        // Whether the latest reply came over a protocol that carries many
        // streams on one connection (HTTP/2): many small files may then be
        // in flight at once.
        bool multiplexing() const;

    private:
        struct Impl;
        const Downloader& downloader;
        std::unique_ptr<Impl> impl;
    };

private:
    struct Shared;
    struct Stream;
    struct Lane;
    // The options every transfer has; false when one could not be set.
    bool prepare(void* handle, const std::string& url, TransferKind kind) const;
    // What the system's settings name as the proxy for url (platform/proxy.h),
    // asked once per scheme and host; none: libcurl's own reading (the
    // environment).
    std::optional<std::string> proxyFor(const std::string& url, bool& signedInUser) const;
    // Whether url goes through a proxy the system named (not direct).
    bool viaSystemProxy(const std::string& url) const;
    // A stream ready to run; none when it could not be set up.
    // A lane's stream runs on its own thread, on a handle the lane keeps
    // (its connection stays with it) and sharing no connection: libcurl
    // shares connections with no other thread.
    std::unique_ptr<Stream> openStream(const std::string& url, const ResumeFrom& resume, BodySink& sink,
                                       ProgressCallback progress, void* client, BodySize size,
                                       void* laneHandle = nullptr) const;
    std::unique_ptr<TrustAnchors> anchors;
    std::unique_ptr<Shared> shared;
    TransferTimeouts timeouts;
    Logger* logger = nullptr;
};

}  // namespace net
