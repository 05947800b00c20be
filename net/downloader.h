#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/byte_buffer.h"

class Logger;
class TrustAnchors;

// The transfer library's progress callback: client pointer, download total,
// downloaded, upload total, uploaded. 0 continues, non-zero aborts.
using ProgressCallback = int (*)(void* client, std::int64_t downloadTotal, std::int64_t downloaded,
                                 std::int64_t uploadTotal, std::int64_t uploaded);

// What one transfer brought.
struct Transfer {
    ByteBuffer body;        // every body byte received, in order; an HTTP error page too
    bool complete = false;  // the transfer ran to its end (whatever the HTTP status)
    long httpStatus = 0;    // 0 when no response arrived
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
};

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

    // Fetches url (HTTPS only, redirects too) into memory. progress is called
    // with client throughout and aborts the transfer by returning non-zero. A
    // body that would exceed maxBytes ends the transfer and is dropped. Never
    // throws; one transfer at a time, on the calling thread.
    Transfer fetch(const std::string& url, ProgressCallback progress, void* client, std::size_t maxBytes,
                   TransferKind kind) const;

private:
    struct Shared;
    std::unique_ptr<TrustAnchors> anchors;
    std::unique_ptr<Shared> shared;
    TransferTimeouts timeouts;
    Logger* logger = nullptr;
};
