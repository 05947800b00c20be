#include "net/downloader.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include <curl/curl.h>

#include "platform/log.h"
#include "base/decompress.h"
#include "net/trust.h"
#include "platform/clock.h"
#include "platform/proxy.h"

namespace net {

namespace {

// A redirect chain longer than this is a loop, not a content server.
constexpr long maxRedirects = 10;

// How many connections the shared cache holds before libcurl closes one. Its
// defaults (5 for a transfer on its own, 4 per transfer in a multi handle)
// count the connections a server has closed (a TLS close_notify read while
// checking them): those stay, marked, until a sweep at most once a second,
// and are never the one dropped. At those limits the live connection just
// used went instead: the next document paid a new handshake, and the first
// files of a pass, with no connection yet that carries streams, each opened
// one. Room for a run's connections to each host and closed ones beside them.
constexpr long keptConnections = 32;

struct Sink {
    CURL* handle;
    base::ByteBuffer* body;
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

// A body that outgrew its limit is dropped whole.
void outgrown(Transfer& transfer, std::size_t maxBytes) {
    transfer.body = base::ByteBuffer();
    transfer.complete = false;
    transfer.error = "longer than its limit of " + std::to_string(maxBytes) + " bytes";
}

// Streamed bodies arrive in pieces up to this large.
constexpr long streamBufferBytes = 256 * 1024;
// Of a reply that is not a success only the status counts; its body is read
// (keeping the connection) up to this much, then the transfer ends.
constexpr std::size_t maxDroppedBytes = 64 * 1024;

// Failures that say nothing lasting about the server or the file.
bool isTransient(CURLcode code) {
    switch (code) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_CONNECT_ERROR:  // also a connection reset during the handshake
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return true;
    default: return false;
    }
}

// A fetched document's Retry-After (seconds or a date, as libcurl reads it).
void noteRetryAfter(CURL* handle, Transfer& transfer) {
    curl_off_t seconds = -1;
    if ((transfer.httpStatus == 429 || transfer.httpStatus == 503) &&
        curl_easy_getinfo(handle, CURLINFO_RETRY_AFTER, &seconds) == CURLE_OK && seconds > 0)
        transfer.retryAfterSeconds = seconds;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A non-negative decimal of at most 18 digits, the whole text; -1 otherwise.
std::int64_t decimal(std::string_view text) {
    if (text.empty() || text.size() > 18)
        return -1;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// The first byte of a Content-Range ("bytes 100-199/200"); -1 when none.
std::int64_t rangeStart(std::string_view contentRange) {
    if (contentRange.size() < 6 || !sameIgnoringCase(contentRange.substr(0, 6), "bytes "))
        return -1;
    std::string_view range = trimmed(contentRange.substr(6));
    return decimal(range.substr(0, range.find('-')));
}

// The whole length a Content-Range names ("bytes 100-199/200"); -1 when none.
std::int64_t rangeTotal(std::string_view contentRange) {
    std::size_t slash = contentRange.rfind('/');
    return slash == std::string_view::npos ? -1 : decimal(trimmed(contentRange.substr(slash + 1)));
}

// Whether a Last-Modified may guard a range (RFC 9110, 8.8.2.2): only when
// the same reply's Date is at least a second later, so that the file cannot
// have changed twice within the second it names.
bool isStrongDate(const std::string& lastModified, const std::string& date) {
    if (lastModified.empty() || date.empty())
        return false;
    std::time_t modified = curl_getdate(lastModified.c_str(), nullptr);
    std::time_t sent = curl_getdate(date.c_str(), nullptr);
    return modified != -1 && sent != -1 && sent - modified >= 1;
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

// A handle for a new transfer; none when no transfer may run.
CURL* newHandle() {
    static const bool backendOk = backendMatches();
    return backendOk ? curl_easy_init() : nullptr;
}

}  // namespace

// What every transfer of one Downloader shares: open connections, TLS
// sessions and resolved names. A file after the first then costs no new
// handshake, which dominates small files on a distant server.
struct Downloader::Shared {
    // One share of libcurl's, with a lock for each kind of data it holds.
    struct Share {
        CURLSH* handle = nullptr;
        std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

        static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
            static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].lock();
        }
        static void unlock(CURL*, curl_lock_data data, void* user) {
            static_cast<Share*>(user)->locks[static_cast<std::size_t>(data)].unlock();
        }
        explicit Share(std::initializer_list<curl_lock_data> kinds) {
            handle = curl_share_init();
            if (!handle)
                return;  // every transfer then makes its own connection
            curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
            curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
            curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
            for (curl_lock_data kind : kinds)
                curl_share_setopt(handle, CURLSHOPT_SHARE, kind);
        }
        ~Share() {
            // Closes the cached connections; no transfer runs any more.
            if (handle)
                curl_share_cleanup(handle);
        }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;
    };

    Share all{CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS};
    // What the lanes' transfers share, each on a thread of its own: TLS
    // sessions and names, not connections (libcurl shares connections with
    // no other thread).
    Share lanes{CURL_LOCK_DATA_SSL_SESSION, CURL_LOCK_DATA_DNS};

    // The system's proxy for each scheme and host, once asked.
    std::mutex proxyMutex;
    std::map<std::string, std::optional<platform::SystemProxy>> proxies;
};

Downloader::Downloader(std::span<const std::uint8_t> compressedBundle, TransferTimeouts timeouts_, Logger* logger_)
    : timeouts(timeouts_), logger(logger_) {
    // A bundle that does not decompress leaves no authority trusted: every
    // transfer then fails its handshake, which is the safe outcome.
    base::Decompressed pem = base::decompressBuffer(compressedBundle.data(), compressedBundle.size());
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

std::optional<std::string> Downloader::proxyFor(const std::string& url, bool& signedInUser) const {
    const std::string origin = platform::urlScheme(url) + "://" + platform::urlHost(url);
    std::optional<platform::SystemProxy> proxy;
    bool known = false;
    {
        std::lock_guard<std::mutex> lock(shared->proxyMutex);
        if (auto found = shared->proxies.find(origin); found != shared->proxies.end()) {
            proxy = found->second;
            known = true;
        }
    }
    // Asked, and logged, without the lock: a PAC script may take a while,
    // and the log has a lock of its own. Two transfers that ask at once for
    // a new host both ask; the first answer kept is the one used after.
    if (!known) {
        proxy = platform::systemProxyFor(url);
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(shared->proxyMutex);
            auto [kept, added] = shared->proxies.emplace(origin, proxy);
            proxy = kept->second;
            first = added;
        }
        // The proxy's host only: a proxy written with its credentials keeps them out of the log.
        if (first && logger && proxy)
            logger->log("Proxy: {} for {} ({})",
                        proxy->proxy.empty() ? "none" : platform::withoutCredentials(proxy->proxy), origin,
                        proxy->source);
    }
    if (!proxy)
        return std::nullopt;
    signedInUser = proxy->signedInUser;
    return proxy->proxy;
}

bool Downloader::viaSystemProxy(const std::string& url) const {
    bool signedInUser = false;
    const std::optional<std::string> proxy = proxyFor(url, signedInUser);
    return proxy && !proxy->empty();
}

bool Downloader::prepare(void* easy, const std::string& url, TransferKind kind) const {
    CURL* handle = static_cast<CURL*>(easy);
    bool signedInUser = false;
    const std::optional<std::string> proxy = proxyFor(url, signedInUser);
    // Whatever the proxy asks: Basic, Digest, NTLM, Negotiate. The system's
    // proxy may take the signed-in user's own credentials (":" hands them
    // over); the environment's carries its own in its URL.
    if (curl_easy_setopt(handle, CURLOPT_PROXYAUTH, CURLAUTH_ANY) != CURLE_OK ||
        (proxy && curl_easy_setopt(handle, CURLOPT_PROXY, proxy->c_str()) != CURLE_OK) ||
        (proxy && signedInUser && !proxy->empty() && curl_easy_setopt(handle, CURLOPT_PROXYUSERPWD, ":") != CURLE_OK))
        return false;
    return curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
           (!shared->all.handle || curl_easy_setopt(handle, CURLOPT_SHARE, shared->all.handle) == CURLE_OK) &&
           curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
           // HTTP/2 when the server offers it (ALPN), HTTP/1.1 otherwise.
           curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS}) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_MAXREDIRS, maxRedirects) == CURLE_OK &&
           // For a transfer on its own (fetch); a multi handle has its own.
           curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, keptConnections) == CURLE_OK &&
           // No CA file or folder of the library's own: the callback's anchors only.
           curl_easy_setopt(handle, CURLOPT_CAINFO, nullptr) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CAPATH, nullptr) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, onSslContext) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, anchors.get()) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, timeouts.connectSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, timeouts.minimumBytesPerSecond) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, timeouts.stallSeconds) == CURLE_OK &&
           curl_easy_setopt(handle, CURLOPT_TIMEOUT, kind == TransferKind::Document ? timeouts.documentSeconds : 0L) ==
               CURLE_OK;
}

namespace {

// libcurl's progress signature stays here: the rest sees ProgressCallback.
// A document's reply must begin within headerSeconds of its request, as a
// stream's headers must: a server that takes the connection and never answers
// would otherwise hold it for the whole stall window.
struct Reporting {
    ProgressCallback progress;
    void* client;
    CURL* handle = nullptr;
    long headerSeconds = 0;
    std::int64_t replyDueAt = 0;  // monotonic; 0 until the request went out
    bool late = false;            // no reply in time: the transfer was ended

    // Whether the reply is overdue: asked more than headerSeconds ago and
    // not a byte of it here.
    bool replyOverdue() {
        curl_off_t firstByte = 0, sent = 0;  // microseconds from the start
        if (curl_easy_getinfo(handle, CURLINFO_STARTTRANSFER_TIME_T, &firstByte) != CURLE_OK || firstByte > 0)
            return false;
        const std::int64_t now = platform::monotonicNanoseconds();
        if (replyDueAt == 0) {
            if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent > 0)
                replyDueAt = now + std::int64_t{headerSeconds} * 1'000'000'000;
            return false;
        }
        late = now > replyDueAt;
        return late;
    }
};

int onFetchProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    auto* reporting = static_cast<Reporting*>(user);
    if (reporting->replyOverdue())
        return 1;
    if (!reporting->progress)
        return 0;
    return reporting->progress(reporting->client, total, now) == TransferVerdict::Stop ? 1 : 0;
}

// Whether a transfer that failed did so at the proxy: one the system named,
// or that the environment names for libcurl. A connection that could not be
// made is the proxy's only where the system named one (viaSystemProxy):
// libcurl does not say whether it was asked to use the environment's.
void noteProxy(CURL* handle, CURLcode code, bool viaSystemProxy, Transfer& transfer) {
    if (code == CURLE_OK)
        return;
    long connectCode = 0;  // the proxy's answer to CONNECT; 0 when none was asked
    curl_easy_getinfo(handle, CURLINFO_HTTP_CONNECTCODE, &connectCode);
    if (connectCode >= 400 && connectCode < 500)
        transfer.proxyFault = ProxyFault::Refused;
    else if (connectCode >= 300 || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_PROXY ||
             (viaSystemProxy && code == CURLE_COULDNT_CONNECT))
        transfer.proxyFault = ProxyFault::Failed;
}

// A document whose reply was overdue failed for a passing reason.
void noteLate(const Reporting& reporting, Transfer& transfer) {
    if (!reporting.late)
        return;
    transfer.passing = true;
    transfer.error = "no reply within " + std::to_string(reporting.headerSeconds) + " s";
}

}  // namespace

Transfer Downloader::fetch(const std::string& url, ProgressCallback progress, void* client, std::size_t maxBytes,
                           TransferKind kind) const {
    Transfer transfer;
    CURL* handle = newHandle();
    if (!handle)
        return transfer;

    Sink sink{handle, &transfer.body, maxBytes};
    Reporting reporting{progress, client, handle, timeouts.headerSeconds};
    char errorText[CURL_ERROR_SIZE] = {};
    bool ready = prepare(handle, url, kind) && curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onFetchProgress) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &reporting) == CURLE_OK &&
                 curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
    if (ready) {
        CURLcode result = curl_easy_perform(handle);
        transfer.complete = result == CURLE_OK;
        if (!transfer.complete)
            transfer.error = errorText[0] ? errorText : curl_easy_strerror(result);
        transfer.passing = isTransient(result);
        noteLate(reporting, transfer);
        noteProxy(handle, result, viaSystemProxy(url), transfer);
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &transfer.httpStatus);
        noteRetryAfter(handle, transfer);
    }
    curl_easy_cleanup(handle);
    if (sink.overflow)
        outgrown(transfer, maxBytes);
    return transfer;
}

std::vector<Transfer> Downloader::fetchAll(const std::vector<DocumentRequest>& requests) const {
    struct Fetch {
        CURL* handle = nullptr;
        Sink sink{nullptr, nullptr, 0};
        Reporting reporting{nullptr, nullptr};
    };
    std::vector<Transfer> transfers(requests.size());
    std::vector<Fetch> fetches(requests.size());
    CURLM* multi = curl_multi_init();
    if (!multi)
        return transfers;
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, keptConnections);
    for (std::size_t i = 0; i < requests.size(); ++i) {
        Fetch& fetch = fetches[i];
        fetch.handle = newHandle();
        if (!fetch.handle)
            continue;
        fetch.sink = Sink{fetch.handle, &transfers[i].body, requests[i].maxBytes};
        fetch.reporting = Reporting{requests[i].progress, requests[i].client, fetch.handle, timeouts.headerSeconds};
        bool ready = prepare(fetch.handle, requests[i].url, TransferKind::Document) &&
                     curl_easy_setopt(fetch.handle, CURLOPT_WRITEFUNCTION, onBody) == CURLE_OK &&
                     curl_easy_setopt(fetch.handle, CURLOPT_WRITEDATA, &fetch.sink) == CURLE_OK &&
                     curl_easy_setopt(fetch.handle, CURLOPT_XFERINFOFUNCTION, onFetchProgress) == CURLE_OK &&
                     curl_easy_setopt(fetch.handle, CURLOPT_XFERINFODATA, &fetch.reporting) == CURLE_OK &&
                     curl_easy_setopt(fetch.handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
                     // The second waits for the first's connection when that
                     // one can carry both, rather than making its own.
                     curl_easy_setopt(fetch.handle, CURLOPT_PIPEWAIT, 1L) == CURLE_OK;
        if (!ready || curl_multi_add_handle(multi, fetch.handle) != CURLM_OK) {
            curl_easy_cleanup(fetch.handle);
            fetch.handle = nullptr;
        }
    }
    int running = 1;
    while (running > 0) {
        if (curl_multi_perform(multi, &running) != CURLM_OK)
            break;
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            for (std::size_t i = 0; i < fetches.size(); ++i) {
                if (fetches[i].handle != message->easy_handle)
                    continue;
                transfers[i].complete = message->data.result == CURLE_OK;
                if (!transfers[i].complete)
                    transfers[i].error = curl_easy_strerror(message->data.result);
                transfers[i].passing = isTransient(message->data.result);
                noteLate(fetches[i].reporting, transfers[i]);
                noteProxy(fetches[i].handle, message->data.result, viaSystemProxy(requests[i].url), transfers[i]);
            }
        }
        if (running > 0)
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    for (std::size_t i = 0; i < fetches.size(); ++i) {
        if (!fetches[i].handle)
            continue;
        curl_easy_getinfo(fetches[i].handle, CURLINFO_RESPONSE_CODE, &transfers[i].httpStatus);
        noteRetryAfter(fetches[i].handle, transfers[i]);
        curl_multi_remove_handle(multi, fetches[i].handle);
        curl_easy_cleanup(fetches[i].handle);
        if (fetches[i].sink.overflow)
            outgrown(transfers[i], requests[i].maxBytes);
    }
    curl_multi_cleanup(multi);
    return transfers;
}

// One streamed transfer: its handle, the headers of the reply under way, and
// the sink.
struct Downloader::Stream {
    Stream(BodySink& sink_, ProgressCallback progress_, void* client_, long headerSeconds_)
        : sink(sink_), progress(progress_), client(client_), headerSeconds(headerSeconds_) {}
    ~Stream() {
        curl_slist_free_all(headers);
        if (handle && ownsHandle)
            curl_easy_cleanup(handle);
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    CURL* handle = nullptr;
    bool ownsHandle = true;         // not a lane's, which it keeps for its next stream
    curl_slist* headers = nullptr;  // Range and If-Range, when resuming
    BodySink& sink;
    ProgressCallback progress;
    void* client;

    Reply reply;
    std::string etag, lastModified, date, contentLength, contentRange, retryAfter;
    char errorText[CURL_ERROR_SIZE] = {};
    // The headers of the reply to the request under way are due by then
    // (monotonic nanoseconds; 0 until the request is sent).
    const long headerSeconds;
    std::int64_t headersDueAt = 0;
    bool headersDone = false;
    bool headersLate = false;
    bool begun = false;
    bool refused = false;
    bool errorPageTooLong = false;
    std::size_t dropped = 0;
    std::int64_t offset = 0;  // where the body starts in the resource, once it does
    // Where the HTTP major version of each reply's status line is told (the
    // group's), when anyone listens.
    int* versionSeen = nullptr;
    // Requests sent for this transfer (the library sends one again after a
    // redirect, and when the server declined the last one), and whether
    // anything of a reply came since the last.
    int requestsSent = 0;
    bool heardSinceRequest = false;
    bool heldBack = false;  // a request the server declined was not sent again (onSocket)

    bool successful() const { return reply.httpStatus >= 200 && reply.httpStatus < 300; }

    bool start() {
        begun = true;
        // A weak ETag may not guard a range; nor may a date when there is an
        // ETag at all (RFC 9110, 13.1.5).
        if (!etag.empty())
            reply.validator = etag.starts_with("W/") ? std::string() : etag;
        else if (isStrongDate(lastModified, date))
            reply.validator = lastModified;
        reply.start = reply.httpStatus == 206 ? rangeStart(contentRange) : 0;
        reply.length = reply.httpStatus == 206 ? rangeTotal(contentRange) : decimal(contentLength);
        offset = std::max<std::int64_t>(reply.start, 0);
        refused = !sink.begin(reply);
        return !refused;
    }

    std::int64_t retryAfterSeconds() const {
        std::int64_t seconds = decimal(retryAfter);
        if (seconds >= 0 || retryAfter.empty())
            return seconds;
        std::time_t at = curl_getdate(retryAfter.c_str(), nullptr);
        if (at == -1)
            return -1;
        return std::max<std::int64_t>(static_cast<std::int64_t>(at - std::time(nullptr)), 0);
    }

    static std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
        auto* stream = static_cast<Stream*>(user);
        std::size_t bytes = size * count;
        stream->heardSinceRequest = true;
        std::string_view line = trimmed(std::string_view(data, bytes));
        if (line.empty()) {
            // The end of a reply's headers: a final one's are all there; a
            // redirect's request is followed by another, with a deadline of
            // its own.
            long status = stream->reply.httpStatus;
            if (status >= 300 && status < 400)
                stream->headersDueAt = 0;
            else if (status >= 200)
                stream->headersDone = true;
            return bytes;
        }
        if (line.starts_with("HTTP/")) {
            // A new reply (after a redirect or an interim one): nothing of
            // the last one counts any more.
            stream->reply = Reply();
            for (std::string* header : {&stream->etag, &stream->lastModified, &stream->date, &stream->contentLength,
                                        &stream->contentRange, &stream->retryAfter})
                header->clear();
            std::size_t space = line.find(' ');
            if (stream->versionSeen && line.size() > 5 && line[5] >= '1' && line[5] <= '9')
                *stream->versionSeen = line[5] - '0';
            if (space != std::string_view::npos)
                stream->reply.httpStatus = static_cast<long>(decimal(line.substr(space + 1, 3)));
            return bytes;
        }
        std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return bytes;
        std::string_view name = line.substr(0, colon);
        std::string value(trimmed(line.substr(colon + 1)));
        if (sameIgnoringCase(name, "ETag"))
            stream->etag = value;
        else if (sameIgnoringCase(name, "Last-Modified"))
            stream->lastModified = value;
        else if (sameIgnoringCase(name, "Date"))
            stream->date = value;
        else if (sameIgnoringCase(name, "Content-Length"))
            stream->contentLength = value;
        else if (sameIgnoringCase(name, "Content-Range"))
            stream->contentRange = value;
        else if (sameIgnoringCase(name, "Retry-After"))
            stream->retryAfter = value;
        return bytes;
    }

    static std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
        auto* stream = static_cast<Stream*>(user);
        std::size_t bytes = size * count;
        if (!stream->successful()) {
            stream->dropped += bytes;
            stream->errorPageTooLong = stream->dropped > maxDroppedBytes;
            return stream->errorPageTooLong ? 0 : bytes;
        }
        if (!stream->begun && !stream->start())
            return 0;
        if (!stream->sink.write(reinterpret_cast<const std::uint8_t*>(data), bytes)) {
            stream->refused = true;
            return 0;
        }
        return bytes;
    }

    // Whether the server declined the last request before answering it: a
    // stream refused (held back from a new connection by onSocket, or sent
    // again by the library over one it had and refused again), reset with
    // ENHANCE_YOUR_CALM, or ended by a GOAWAY (which this library reports
    // as a framing error).
    bool declinedBy(CURLcode code) const {
        if (requestsSent == 0 || heardSinceRequest || refused)
            return false;
        if (heldBack || code == CURLE_HTTP2)
            return true;
        if (code == CURLE_HTTP2_STREAM)
            return std::strstr(errorText, "REFUSED_STREAM") || std::strstr(errorText, "ENHANCE_YOUR_CALM");
        return requestsSent > 1 && isTransient(code);
    }

    // How the transfer ended, given the library's code for it.
    StreamResult end(CURLcode code) {
        StreamResult result;
        curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.httpStatus);
        // An empty body calls no write: the sink still hears of its reply.
        if (code == CURLE_OK && !begun && successful())
            start();
        result.declined = code != CURLE_OK && declinedBy(code);
        // An error page too long to read to its end has said all there is:
        // its status.
        result.end = refused                                ? StreamEnd::Refused
                     : code == CURLE_OK || errorPageTooLong ? StreamEnd::Complete
                     : headersLate || result.declined       ? StreamEnd::Transient
                     : code == CURLE_ABORTED_BY_CALLBACK    ? StreamEnd::Aborted
                     : isTransient(code)                    ? StreamEnd::Transient
                                                            : StreamEnd::Permanent;
        if (result.httpStatus == 429 || result.httpStatus == 503)
            result.retryAfterSeconds = retryAfterSeconds();
        if (headersLate)
            result.error = "no reply headers within " + std::to_string(headerSeconds) + " s";
        else if (heldBack)
            result.error = "the server refused the stream";
        else if (code != CURLE_OK && !errorPageTooLong && result.end != StreamEnd::Refused)
            result.error = errorText[0] ? errorText : curl_easy_strerror(code);
        return result;
    }

    // A request goes out (a lane's stream has a callback of its own).
    static int onRequest(void* user, char*, char*, int, int) {
        auto* stream = static_cast<Stream*>(user);
        ++stream->requestsSent;
        stream->heardSinceRequest = false;
        return CURL_PREREQFUNC_OK;
    }

    // A new connection is being made for this transfer. When the server
    // declined the request already sent (REFUSED_STREAM), the library would
    // send it again at once over a connection of its own, up to five times,
    // each a new handshake: a burst of refusals cost a connection each. Held
    // back, the stream ends declined instead, and the download pass sends
    // the declined ones again together after a pause, over one connection.
    // A new connection for a request sent again over HTTP/1.1 (a kept-alive
    // one the server had closed) is made as the library would.
    static int onSocket(void* user, curl_socket_t, curlsocktype) {
        auto* stream = static_cast<Stream*>(user);
        const bool overHttp1 = !stream->versionSeen || *stream->versionSeen == 1;
        if (stream->requestsSent == 0 || stream->heardSinceRequest || overHttp1)
            return CURL_SOCKOPT_OK;
        stream->heldBack = true;
        return CURL_SOCKOPT_ERROR;
    }

    // Whether the reply's headers are overdue: the request went out more
    // than headerSeconds ago and they have not all arrived.
    bool headersOverdue() {
        if (headersDone)
            return false;
        std::int64_t now = platform::monotonicNanoseconds();
        if (headersDueAt == 0) {
            curl_off_t sent = 0;  // microseconds from the start until the request went out
            if (curl_easy_getinfo(handle, CURLINFO_PRETRANSFER_TIME_T, &sent) == CURLE_OK && sent > 0)
                headersDueAt = now + std::int64_t{headerSeconds} * 1'000'000'000;
            return false;
        }
        headersLate = now > headersDueAt;
        return headersLate;
    }

    static int onProgress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
        auto* stream = static_cast<Stream*>(user);
        if (stream->headersOverdue())
            return 1;  // ends the transfer: a passing fault, retried
        if (!stream->progress)
            return 0;
        // The figures of the whole resource when only its rest arrives.
        if (stream->offset > 0) {
            total = total > 0 ? total + stream->offset : 0;
            now += stream->offset;
        }
        return stream->progress(stream->client, total, now) == TransferVerdict::Stop ? 1 : 0;
    }
};

std::unique_ptr<Downloader::Stream> Downloader::openStream(const std::string& url, const ResumeFrom& resume,
                                                           BodySink& sink, ProgressCallback progress, void* client,
                                                           BodySize size, void* laneHandle) const {
    auto stream = std::make_unique<Stream>(sink, progress, client, timeouts.headerSeconds);
    if (laneHandle) {
        stream->handle = static_cast<CURL*>(laneHandle);
        stream->ownsHandle = false;
        curl_easy_reset(stream->handle);  // its connection stays in the handle's own cache
    } else {
        stream->handle = newHandle();
    }
    if (!stream->handle)
        return nullptr;
    if (resume.offset > 0 && !resume.validator.empty()) {
        std::string range = "Range: bytes=" + std::to_string(resume.offset) + "-";
        std::string ifRange = "If-Range: " + resume.validator;
        for (const std::string& line : {range, ifRange}) {
            curl_slist* longer = curl_slist_append(stream->headers, line.c_str());
            if (!longer)
                return nullptr;
            stream->headers = longer;
        }
    }
    CURL* handle = stream->handle;
    bool ready =
        prepare(handle, url, TransferKind::File) &&
        curl_easy_setopt(handle, CURLOPT_HTTPHEADER, stream->headers) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, Stream::onHeader) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_HEADERDATA, stream.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, Stream::onBody) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_WRITEDATA, stream.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, Stream::onProgress) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_XFERINFODATA, stream.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PRIVATE, stream.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, stream->errorText) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQFUNCTION, Stream::onRequest) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_PREREQDATA, stream.get()) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SOCKOPTFUNCTION, Stream::onSocket) == CURLE_OK &&
        curl_easy_setopt(handle, CURLOPT_SOCKOPTDATA, stream.get()) == CURLE_OK &&
        // A new request waits for a connection that can carry it
        // beside others (HTTP/2) rather than opening one of its own.
        curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L) == CURLE_OK &&
        (size == BodySize::Small ||
         curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1}) == CURLE_OK) &&
        // Fewer, larger pieces for the sink to decode and write; a
        // small file, one of many in flight, keeps the library's
        // default.
        curl_easy_setopt(handle, CURLOPT_BUFFERSIZE,
                         size == BodySize::Large ? streamBufferBytes : long{CURL_MAX_WRITE_SIZE}) == CURLE_OK &&
        (!laneHandle || curl_easy_setopt(handle, CURLOPT_SHARE, shared->lanes.handle) == CURLE_OK);
    return ready ? std::move(stream) : nullptr;
}

StreamResult Downloader::stream(const std::string& url, const ResumeFrom& resume, BodySink& sink,
                                ProgressCallback progress, void* client) const {
    std::unique_ptr<Stream> stream = openStream(url, resume, sink, progress, client, BodySize::Large);
    if (!stream)
        return {};
    return stream->end(curl_easy_perform(stream->handle));
}

// Wakes the group's wait from any thread, for as long as the group lasts: a
// sink may keep the call after the stream it was made for has ended.
struct GroupWake {
    explicit GroupWake(CURLM* multi_) : multi(multi_) {}
    void operator()() {
        std::lock_guard<std::mutex> lock(mutex);
        if (multi)
            curl_multi_wakeup(multi);
    }
    void forget() {
        std::lock_guard<std::mutex> lock(mutex);
        multi = nullptr;
    }
    std::mutex mutex;
    CURLM* multi;
};

// Large streams that start together would each make a full TLS handshake.
// Where the TLS library makes that dear (TrustAnchors::
// lanesResumeTheFirstSession), the first lane of a group to connect leaves
// its session for the others to resume: a lane's transfer waits at this gate
// until one has connected, or has ended trying, or for waitAtMost: a first
// connection that is slow (a lost SYN costs a second or more) holds the
// others no longer than a handshake far away would.
struct LaneGate {
    static constexpr std::chrono::milliseconds waitAtMost{1000};

    // The lane's thread: false when the lane was stopped while it waited.
    bool pass(const std::atomic<bool>& halted) {
        std::unique_lock<std::mutex> lock(mutex);
        if (state == State::Shut) {
            state = State::Opening;
            return true;
        }
        changed.wait_for(lock, waitAtMost, [&] { return state == State::Open || halted; });
        return !halted;
    }
    void open() {
        std::lock_guard<std::mutex> lock(mutex);
        state = State::Open;
        changed.notify_all();
    }
    // A lane was stopped: it stops waiting.
    void wake() {
        std::lock_guard<std::mutex> lock(mutex);
        changed.notify_all();
    }

    enum class State { Shut, Opening, Open };
    std::mutex mutex;
    std::condition_variable changed;
    State state = TrustAnchors::lanesResumeTheFirstSession() ? State::Shut : State::Open;
};

// A large stream on a thread of its own: the library receives and decrypts
// there (one thread decrypting every large file at once was their pace),
// while its sink and progress hear of it on the group's thread, in order,
// through a few blocks. A lane that has ended its stream keeps its handle,
// and so its connection, for the next large one: there are as many lanes as
// large streams ever ran at once.
struct Downloader::Lane final : BodySink {
    Lane(const std::shared_ptr<GroupWake>& wake, LaneGate& gate_)
        : wakeMulti(wake->multi), wakeForRoom([wake] { (*wake)(); }), gate(gate_), handle(newHandle()) {
        for (std::size_t i = 0; i < blockCount; ++i) {
            blocks.push_back(std::make_unique<std::uint8_t[]>(blockBytes));
            freeBlocks.push_back(i);
        }
    }
    ~Lane() override {
        end();
        if (handle)
            curl_easy_cleanup(handle);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;

    // The group's thread: runs stream_ (made on this lane's handle) for the
    // caller's sink and progress.
    void start(std::unique_ptr<Stream> stream_, BodySink& sink_, ProgressCallback progress_, void* client_) {
        stream = std::move(stream_);
        sink = &sink_;
        progress = progress_;
        client = client_;
        began.reset();
        refused = aborted = false;
        halted = false;
        curl_easy_setopt(stream->handle, CURLOPT_PREREQFUNCTION, onConnected);
        curl_easy_setopt(stream->handle, CURLOPT_PREREQDATA, this);
        thread = std::thread([this] {
            // Stopped at the gate, it ends as aborted (deliver() says so).
            StreamResult outcome;
            if (gate.pass(halted))
                outcome = stream->end(curl_easy_perform(stream->handle));
            gate.open();  // connected or not: the others need not wait for it
            std::lock_guard<std::mutex> lock(mutex);
            result = std::move(outcome);
            push({Event::Kind::End});
        });
    }

    // The group's thread: hands on what arrived, bytes only while the sink
    // has room for them. The stream's result once it has ended (its thread
    // joined).
    std::optional<StreamResult> deliver() {
        std::unique_lock<std::mutex> lock(mutex);
        while (!events.empty()) {
            Event event = events.front();
            if (event.kind == Event::Kind::Data && !refused) {
                lock.unlock();
                bool fits = sink->room(wakeForRoom) >= event.size;
                lock.lock();
                if (!fits)
                    return std::nullopt;
            }
            events.pop_front();
            switch (event.kind) {
            case Event::Kind::Begin: {
                Reply told = reply;
                lock.unlock();
                bool taken = sink->begin(told);
                lock.lock();
                began = taken;
                refused = refused || !taken;
                break;
            }
            case Event::Kind::Data: {
                bool skip = refused;
                lock.unlock();
                bool taken = skip || sink->write(blocks[event.block].get(), event.size);
                lock.lock();
                freeBlocks.push_back(event.block);
                refused = refused || !taken;
                break;
            }
            case Event::Kind::Progress: {
                if (refused || aborted || !progress)
                    break;
                lock.unlock();
                bool stop = progress(client, event.total, event.now) == TransferVerdict::Stop;
                lock.lock();
                aborted = aborted || stop;
                break;
            }
            case Event::Kind::End:
                // Bytes were dropped behind a refusal or a stop, however the
                // library ended: the stream ended as it would have at once.
                if (refused || aborted) {
                    result.end = refused ? StreamEnd::Refused : StreamEnd::Aborted;
                    result.error.clear();
                }
                changed.notify_all();
                lock.unlock();
                thread.join();
                stream.reset();
                return std::move(result);
            }
            changed.notify_all();
        }
        return std::nullopt;
    }

    // The group's thread: tells the stream under way, if any, to end; its
    // sink hears nothing more.
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            aborted = true;
            changed.notify_all();
        }
        halted = true;
        gate.wake();
    }

    // The group's thread: ends the stream under way, if any, and waits for it.
    void end() {
        stop();
        if (thread.joinable())
            thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        for (const Event& event : events)
            if (event.kind == Event::Kind::Data)
                freeBlocks.push_back(event.block);
        events.clear();
        stream.reset();
    }

    bool busy() const { return static_cast<bool>(stream); }

    struct Event {
        enum class Kind { Begin, Data, Progress, End } kind;
        std::size_t block = 0, size = 0;
        std::int64_t total = 0, now = 0;
    };
    static constexpr std::size_t blockBytes = static_cast<std::size_t>(streamBufferBytes);
    static constexpr std::size_t blockCount = 8;  // 2 MiB a lane

    // The lane's thread, from the stream's callbacks.
    bool begin(const Reply& reply_) override {
        std::unique_lock<std::mutex> lock(mutex);
        if (aborted)
            return true;  // the progress callback ends it: an abort, not a refusal
        reply = reply_;
        push({Event::Kind::Begin});
        changed.wait(lock, [this] { return began.has_value() || aborted; });
        return began.value_or(true);
    }
    bool write(const std::uint8_t* data, std::size_t size) override {
        while (size > 0) {
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [this] { return !freeBlocks.empty() || refused || aborted; });
            if (refused)
                return false;
            if (aborted)
                return true;  // dropped; the progress callback ends it
            std::size_t block = freeBlocks.back();
            freeBlocks.pop_back();
            std::size_t part = std::min(size, blockBytes);
            std::memcpy(blocks[block].get(), data, part);
            push({Event::Kind::Data, block, part});
            data += part;
            size -= part;
        }
        return true;
    }
    // The lane's thread: connected, its TLS session kept for the others.
    static int onConnected(void* user, char*, char*, int, int) {
        static_cast<Lane*>(user)->gate.open();
        return CURL_PREREQFUNC_OK;
    }
    static TransferVerdict onProgress(void* user, std::int64_t total, std::int64_t now) {
        auto* lane = static_cast<Lane*>(user);
        std::lock_guard<std::mutex> lock(lane->mutex);
        if (lane->aborted)
            return TransferVerdict::Stop;
        if (!lane->events.empty() && lane->events.back().kind == Event::Kind::Progress) {
            lane->events.back().total = total;
            lane->events.back().now = now;
        } else {
            lane->push({Event::Kind::Progress, 0, 0, total, now});
        }
        return TransferVerdict::GoOn;
    }
    // Queues an event (lock held). The group's thread looks at least every
    // pass of its wait; it is woken for a reply, the end, and when half the
    // blocks wait for it, well before the lane runs out of them (under Wine
    // each wake is a round trip through its server).
    void push(Event event) {
        events.push_back(event);
        bool wake = event.kind == Event::Kind::Begin || event.kind == Event::Kind::End ||
                    (event.kind == Event::Kind::Data && blockCount - freeBlocks.size() == blockCount / 2);
        if (wake)
            curl_multi_wakeup(wakeMulti);
    }

    CURLM* wakeMulti;
    std::function<void()> wakeForRoom;  // handed to a full sink
    LaneGate& gate;                     // the group's
    std::atomic<bool> halted{false};    // stop() was called: for the gate's wait
    CURL* handle = nullptr;
    int tag = 0;  // the caller's, of the stream under way
    std::unique_ptr<Stream> stream;
    BodySink* sink = nullptr;
    ProgressCallback progress = nullptr;
    void* client = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Event> events;
    std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
    std::vector<std::size_t> freeBlocks;
    Reply reply;                // of the Begin event
    std::optional<bool> began;  // the sink's answer to it
    bool refused = false;       // the sink said no: the stream ends refused
    bool aborted = false;       // the progress callback or the group ended it
    StreamResult result;
    std::thread thread;
};

struct Downloader::Group::Impl {
    CURLM* multi = nullptr;
    std::shared_ptr<GroupWake> wake;                 // once multi exists
    LaneGate gate;                                   // before the lanes: they use it to the end
    std::map<int, std::unique_ptr<Stream>> running;  // by the caller's tag
    std::vector<std::unique_ptr<Lane>> lanes;        // kept between streams
    int versionSeen = 0;                             // HTTP major version of the latest reply; 0 before any

    void remove(std::map<int, std::unique_ptr<Stream>>::iterator at) {
        curl_multi_remove_handle(multi, at->second->handle);
        running.erase(at);
    }
};

Downloader::Group::Group(const Downloader& downloader_, std::size_t connectionsAtMost)
    : downloader(downloader_), impl(std::make_unique<Impl>()) {
    impl->multi = curl_multi_init();
    // Many streams share one connection where the server speaks HTTP/2;
    // where it does not, the transfers beyond the connections allowed wait
    // for one to be free.
    if (impl->multi &&
        (curl_multi_setopt(impl->multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX}) != CURLM_OK ||
         // More when the group alone may keep more: its connections to two
         // hosts (launcher and game files).
         curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS,
                           std::max<long>(keptConnections, static_cast<long>(connectionsAtMost) * 2)) != CURLM_OK ||
         curl_multi_setopt(impl->multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                           static_cast<long>(std::max<std::size_t>(connectionsAtMost, 1))) != CURLM_OK)) {
        curl_multi_cleanup(impl->multi);
        impl->multi = nullptr;
    }
    if (impl->multi)
        impl->wake = std::make_shared<GroupWake>(impl->multi);
}

Downloader::Group::~Group() {
    abortAll();
    if (impl->wake)
        impl->wake->forget();
    if (impl->multi)
        curl_multi_cleanup(impl->multi);
}

bool Downloader::Group::start(int tag, const std::string& url, const ResumeFrom& resume, BodySink& sink,
                              ProgressCallback progress, void* client, BodySize size) {
    if (!impl->multi || impl->running.count(tag) > 0 ||
        std::any_of(impl->lanes.begin(), impl->lanes.end(),
                    [tag](const auto& lane) { return lane->busy() && lane->tag == tag; }))
        return false;
    if (size == BodySize::Large) {
        auto idle =
            std::find_if(impl->lanes.begin(), impl->lanes.end(), [](const auto& lane) { return !lane->busy(); });
        if (idle == impl->lanes.end()) {
            impl->lanes.push_back(std::make_unique<Lane>(impl->wake, impl->gate));
            idle = impl->lanes.end() - 1;
        }
        std::unique_ptr<Lane>& lane = *idle;
        if (!lane->handle)
            return false;
        lane->tag = tag;
        std::unique_ptr<Stream> stream =
            downloader.openStream(url, resume, *lane, Lane::onProgress, lane.get(), size, lane->handle);
        if (!stream)
            return false;
        lane->start(std::move(stream), sink, progress, client);
        return true;
    }
    std::unique_ptr<Stream> stream = downloader.openStream(url, resume, sink, progress, client, size);
    if (!stream)
        return false;
    stream->versionSeen = &impl->versionSeen;
    if (curl_multi_add_handle(impl->multi, stream->handle) != CURLM_OK)
        return false;
    impl->running.emplace(tag, std::move(stream));
    return true;
}

std::vector<std::pair<int, StreamResult>> Downloader::Group::run(int milliseconds) {
    std::vector<std::pair<int, StreamResult>> ended;
    if (!impl->multi)
        return ended;
    // Each lane's bytes go to its sink only while it has room: one sink that
    // is behind would otherwise hold the group's thread, and the other
    // lanes' sinks would starve while it waits. A full one wakes the wait
    // below when it has room again.
    for (auto& lane : impl->lanes)
        if (lane->busy())
            if (std::optional<StreamResult> result = lane->deliver())
                ended.emplace_back(lane->tag, std::move(*result));
    int stillRunning = 0;
    curl_multi_perform(impl->multi, &stillRunning);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(impl->multi, &queued)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        for (auto at = impl->running.begin(); at != impl->running.end(); ++at) {
            if (at->second->handle == message->easy_handle) {
                ended.emplace_back(at->first, at->second->end(message->data.result));
                impl->remove(at);
                break;
            }
        }
    }
    if (ended.empty())
        curl_multi_poll(impl->multi, nullptr, 0, milliseconds, nullptr);
    return ended;
}

void Downloader::Group::abortAll() {
    while (!impl->running.empty())
        impl->remove(impl->running.begin());
    // All told first, then each waited for: they end together.
    for (auto& lane : impl->lanes)
        lane->stop();
    for (auto& lane : impl->lanes)
        lane->end();
}

std::size_t Downloader::Group::running() const {
    std::size_t lanes = 0;
    for (const auto& lane : impl->lanes)
        lanes += lane->busy() ? 1 : 0;
    return impl->running.size() + lanes;
}

bool Downloader::Group::multiplexing() const {
    return impl->versionSeen >= 2;
}

}  // namespace net
