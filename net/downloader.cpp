#include "net/downloader.h"

#include <array>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include <curl/curl.h>

#include "base/logger.h"
#include "base/decompress.h"
#include "net/trust.h"

static_assert(std::is_same_v<curl_off_t, std::int64_t>, "ProgressCallback must be libcurl's xferinfo callback");

namespace {

// A redirect chain longer than this is a loop, not a content server.
constexpr long maxRedirects = 10;

struct Sink {
    CURL* handle;
    ByteBuffer* body;
    std::size_t maxBytes;
    bool overflow = false;
    bool sized = false;
};

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    std::size_t bytes = size * count;
    if (!sink->sized) {
        // Sized once from the announced length: a large body then never moves
        // while it grows. The announcement is only a hint; the cap is not.
        sink->sized = true;
        curl_off_t announced = -1;
        if (curl_easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<std::uint64_t>(announced) <= sink->maxBytes) {
            try {
                sink->body->reserve(static_cast<std::size_t>(announced));
            } catch (...) {
            }
        }
    }
    if (bytes > sink->maxBytes - sink->body->size()) {
        sink->overflow = true;
        return 0;  // ends the transfer
    }
    try {
        sink->body->insert(sink->body->end(), data, data + bytes);
    } catch (...) {
        sink->overflow = true;
        return 0;
    }
    return bytes;
}

CURLcode onSslContext(CURL*, void* sslContext, void* user) {
    return static_cast<const TrustAnchors*>(user)->install(sslContext) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

// The trust callback only works with the TLS library it was written for; with
// any other, no transfer may run, or the library's own defaults would decide.
bool backendMatches() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    const char* expected = TrustAnchors::backend();
    return info && info->ssl_version && std::strstr(info->ssl_version, expected) != nullptr;
}

}  // namespace

// What every transfer of one Downloader shares: open connections, TLS
// sessions and resolved names. A file after the first then costs no new
// handshake, which dominates small files on a distant server.
struct Downloader::Shared {
    CURLSH* handle = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }

    Shared() {
        handle = curl_share_init();
        if (!handle)
            return;  // every transfer then makes its own connection
        curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
        curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
        curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    ~Shared() {
        // Closes the cached connections; no transfer runs any more.
        if (handle)
            curl_share_cleanup(handle);
    }
    Shared(const Shared&) = delete;
    Shared& operator=(const Shared&) = delete;
};

Downloader::Downloader(std::span<const std::uint8_t> compressedBundle, TransferTimeouts timeouts_, Logger* logger_)
    : timeouts(timeouts_), logger(logger_) {
    // A bundle that does not decompress leaves no authority trusted: every
    // transfer then fails its handshake, which is the safe outcome.
    Decompressed pem = decompressBuffer(compressedBundle.data(), compressedBundle.size());
    anchors = std::make_unique<TrustAnchors>(reinterpret_cast<const char*>(pem.bytes.data()), pem.bytes.size());
    curl_global_init(CURL_GLOBAL_ALL);
    shared = std::make_unique<Shared>();
}

Downloader::~Downloader() {
    if (logger)
        logger->log("Destroying Downloader...");
    shared.reset();
    curl_global_cleanup();
}

std::size_t Downloader::trustedAuthorities() const {
    return anchors->count();
}

Transfer Downloader::fetch(const std::string& url, ProgressCallback progress, void* client, std::size_t maxBytes,
                           TransferKind kind) const {
    Transfer transfer;
    static const bool backendOk = backendMatches();
    if (!backendOk)
        return transfer;
    CURL* handle = curl_easy_init();
    if (!handle)
        return transfer;

    Sink sink{handle, &transfer.body, maxBytes};
    bool ready = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
                 (!shared->handle || curl_easy_setopt(handle, CURLOPT_SHARE, shared->handle) == CURLE_OK) &&
                 curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK &&
                 // No CA file or folder of the library's own: the callback's anchors only.
                 curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, anchors.get()) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, progress) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_XFERINFODATA, client) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_NOPROGRESS, progress ? 0L : 1L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, timeouts.minimumBytesPerSecond) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_TIMEOUT,
                                  kind == TransferKind::Document ? timeouts.documentSeconds : 0L) == CURLE_OK;
    if (ready) {
        CURLcode result = curl_easy_perform(handle);
        transfer.complete = result == CURLE_OK;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.httpStatus);
    }
    curl_easy_cleanup(handle);
    if (sink.overflow) {
        transfer.body = ByteBuffer();
        transfer.complete = false;
    }
    return transfer;
}
