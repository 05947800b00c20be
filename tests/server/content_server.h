#pragma once
// A small HTTPS content server for tests, the benchmark and the demo: serves a
// folder (with an ETag, and single byte ranges guarded by If-Range), and
// misbehaves on request for chosen paths.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/pki.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

struct Behaviour {
    enum class Kind {
        Status,    // answer `status` with `body`
        Redirect,  // 302 to `location`
        Chunked,   // the file without Content-Length, in pieces
        Sized,     // the file with its Content-Length, in pieces
        Empty,     // 200 with an empty body
        Cut,       // announces the whole file, sends half, closes
        Stall,     // announces the file, sends nothing until the server stops
        Trickle,   // the file in 16-byte pieces, `delayMs` apart
        Whole,     // the whole file with 200, whatever range was asked
        Together,  // the file, once `together` such requests wait at once (or after 5 s)
        Endless,   // `body` again and again, without Content-Length, until the client stops
        Silent,    // nothing at all, not even headers, until the server stops or its overrides are cleared
    };
    Kind kind = Kind::Status;
    int status = 404;
    std::string body = "<html><body>404 Not Found</body></html>";
    std::string location;
    int delayMs = 0;
    std::string retryAfter;    // sent as Retry-After when not empty
    std::string etag;          // sent instead of the file's own ETag when not empty
    bool sendEtag = true;      // false: no ETag at all
    std::string lastModified;  // sent as Last-Modified when not empty
    std::string date;          // sent as Date when not empty
    int times = -1;            // requests it answers before the next one queued takes over; -1: all
    int together = 0;

    static Behaviour of(Kind kind) {
        Behaviour b;
        b.kind = kind;
        return b;
    }
    static Behaviour answer(int status, std::string body) {
        Behaviour b;
        b.status = status;
        b.body = std::move(body);
        return b;
    }
    static Behaviour redirect(std::string location) {
        Behaviour b = of(Kind::Redirect);
        b.location = std::move(location);
        return b;
    }
    static Behaviour gather(int count) {
        Behaviour b = of(Kind::Together);
        b.together = count;
        return b;
    }
    static Behaviour endless(std::string body) {
        Behaviour b = of(Kind::Endless);
        b.body = std::move(body);
        return b;
    }
    static Behaviour trickle(int delayMs) {
        Behaviour b = of(Kind::Trickle);
        b.delayMs = delayMs;
        return b;
    }
    Behaviour& only(int count) {
        times = count;
        return *this;
    }
};

// One request as the server saw it, and the status it answered.
struct SeenRequest {
    std::string path;
    std::string range;    // the Range header; empty when none
    std::string ifRange;  // the If-Range header; empty when none
    int status = 0;
};

class ContentServer {
public:
    // HTTPS with the given certificate (and its key) on 127.0.0.1, any free port.
    ContentServer(std::filesystem::path root, const testpki::Identity& identity, int port = 0);
    // Plain HTTP: only a target that must never be reached by the launcher.
    explicit ContentServer(std::filesystem::path root, int port = 0);
    ~ContentServer();
    ContentServer(const ContentServer&) = delete;
    ContentServer& operator=(const ContentServer&) = delete;

    int port() const { return boundPort; }
    // "https://localhost:PORT/" (or http://).
    std::string url(const std::string& path = "") const;

    // Requests of `path` (as sent, e.g. "/kzpnew/game/data/a.kzp") get this.
    void override(const std::string& path, Behaviour behaviour);
    // ... and this once the behaviours before it have answered their `times`;
    // after the last, the file is served as it is.
    void overrideNext(const std::string& path, Behaviour behaviour);
    void clearOverrides();

    // Every request path received, in order.
    std::vector<std::string> requests() const;
    // The same with their ranges and the status answered.
    std::vector<SeenRequest> seen() const;
    std::vector<SeenRequest> seen(const std::string& path) const;
    void clearRequests();

    // The ETag served with a file of this content.
    static std::string etagOf(const std::string& content);

    // Body bytes sent for `path` so far by the kinds that send in pieces
    // (Chunked, Sized, Trickle): what the client took before it stopped.
    std::uint64_t sent(const std::string& path) const;

    // Connections accepted so far: fewer than requests when clients reuse them.
    int connections() const { return accepted.load(); }
    // The most requests of Kind::Together that waited at one time.
    int mostTogether() const;

private:
    void setUp();
    void respond(const httplib::Request& request, const std::optional<Behaviour>& behaviour,
                 httplib::Response& response);

    std::filesystem::path root;
    std::unique_ptr<httplib::Server> server;
    bool tls = false;
    int boundPort = 0;
    std::thread listener;
    std::atomic<bool> stopping{false};
    std::atomic<int> accepted{0};
    std::condition_variable gathering;  // with mutex
    int waitingTogether = 0;
    int mostWaitingTogether = 0;
    int overridesCleared = 0;  // times clearOverrides was called: a Silent request waits for the next
    mutable std::mutex mutex;
    std::map<std::string, std::deque<Behaviour>> overrides;
    std::map<std::string, std::uint64_t> bytesSent;
    std::vector<SeenRequest> log;
};
