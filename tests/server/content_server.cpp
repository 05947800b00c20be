#include "server/content_server.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

namespace fs = std::filesystem;

namespace {

// The file under root that a request path names, or nothing for paths that
// would leave it.
std::optional<fs::path> resolve(const fs::path& root, const std::string& requestPath) {
    // Normalising before the check folds inner dots away: "/a/../b" becomes "b" and is served,
    // while "/../b" keeps its leading ".." and is refused. "/" leaves an empty path.
    fs::path relative = fs::path(requestPath).relative_path().lexically_normal();
    if (relative.empty() || *relative.begin() == "..")
        return std::nullopt;
    fs::path file = root / relative;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path a plain false instead of an
    // exception.
    if (!fs::is_regular_file(file, ec))
        return std::nullopt;
    return file;
}

// Why 127.0.0.1:port cannot be bound, asked again of a plain socket (the
// server's own attempt leaves no reason behind).
std::string bindFailure(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    // The same option that setUp() gives the server's socket, so that this bind is judged by the
    // same rule.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // errno is saved here because close() may overwrite it. Zero means the second attempt
    // succeeded, and the message then carries no reason.
    int error = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    std::string where = "port " + std::to_string(port);
    if (error == EADDRINUSE)
        return where + " is in use";
    return "cannot listen on " + where + (error ? std::string(": ") + std::strerror(error) : std::string());
}

// The library hands every accepted connection to its task queue: counting
// them there shows whether clients reuse connections.
class CountingQueue : public httplib::TaskQueue {
public:
    explicit CountingQueue(std::atomic<int>& accepted) : accepted(accepted) {}
    void enqueue(std::function<void()> task) override {
        // Runs once for each connection, not for each request: five requests over one kept-alive
        // connection add 1.
        ++accepted;
        pool.enqueue(std::move(task));
    }
    void shutdown() override { pool.shutdown(); }

private:
    // A reference to the server's own counter, so the count outlives this queue, which the library
    // owns and deletes.
    std::atomic<int>& accepted;
    // Each open connection holds a thread while it is kept alive.
    httplib::ThreadPool pool{16};
};

std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    // Opening at the end makes tellg() the file size. A file that cannot be opened gives an empty
    // string.
    std::string bytes(in ? static_cast<std::size_t>(in.tellg()) : 0, '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Keeps only what was really read, in case the file became shorter after its size was taken.
    bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
}

}  // namespace

ContentServer::ContentServer(fs::path root_, const testpki::Identity& identity, int port)
    : root(std::move(root_)), tls(true), boundPort(port) {
    server = std::make_unique<httplib::SSLServer>(identity.cert.get(), identity.key.get());
    if (!server->is_valid())
        throw std::runtime_error("content server: TLS set-up failed");
    setUp();
}

ContentServer::ContentServer(fs::path root_, int port) : root(std::move(root_)), tls(false), boundPort(port) {
    server = std::make_unique<httplib::Server>();
    setUp();
}

ContentServer::~ContentServer() {
    {
        // Set under the mutex so that a handler cannot test its wait condition, miss the change
        // and then sleep through the notification.
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    gathering.notify_all();
    // Held handlers must be released before this point: the listener thread ends only after the
    // pool has finished its tasks, so join() would otherwise wait for them.
    server->stop();
    if (listener.joinable())
        listener.join();
}

std::string ContentServer::url(const std::string& path) const {
    return (tls ? "https://localhost:" : "http://localhost:") + std::to_string(boundPort) + "/" + path;
}

void ContentServer::override(const std::string& path, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex);
    // Replaces whatever was queued for the path. The key is compared with the request path as
    // received, so it needs the leading slash that url() adds by itself.
    overrides[path] = {std::move(behaviour)};
}

void ContentServer::overrideNext(const std::string& path, Behaviour behaviour) {
    std::lock_guard<std::mutex> lock(mutex);
    // Queued behind earlier behaviours, and reached only when those in front have used up their
    // times. One whose times is 0 is not removed by requests, so it blocks those after it.
    overrides[path].push_back(std::move(behaviour));
}

void ContentServer::clearOverrides() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        overrides.clear();
        // Silent handlers wait for this number to change; an empty map would not do as a signal,
        // since a new override could be set before they wake.
        ++overridesCleared;
    }
    gathering.notify_all();
}

std::vector<std::string> ContentServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> paths;
    for (const SeenRequest& request : log)
        paths.push_back(request.path);
    return paths;
}

std::vector<SeenRequest> ContentServer::seen() const {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
}

std::vector<SeenRequest> ContentServer::seen(const std::string& path) const {
    std::vector<SeenRequest> found;
    // seen() takes the mutex itself and returns a copy. Locking here as well would deadlock,
    // because std::mutex is not recursive.
    for (const SeenRequest& request : seen())
        if (request.path == path)
            found.push_back(request);
    return found;
}

std::uint64_t ContentServer::sent(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = bytesSent.find(path);
    // Only bodies sent through sendPiece in respond() are counted; a path served whole stays at 0.
    return found == bytesSent.end() ? 0 : found->second;
}

int ContentServer::mostTogether() const {
    std::lock_guard<std::mutex> lock(mutex);
    return mostWaitingTogether;
}

void ContentServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex);
    log.clear();
}

std::string ContentServer::etagOf(const std::string& content) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    // The unsigned type matters: a negative char would be sign-extended and change the upper bits
    // of the hash.
    for (unsigned char c : content)
        hash = (hash ^ c) * 1099511628211ull;
    // Needs 19 bytes: 16 hex digits, two quotes and the terminating zero. The quotes are part of
    // the ETag value.
    char text[24];
    std::snprintf(text, sizeof text, "\"%016llx\"", static_cast<unsigned long long>(hash));
    return text;
}

namespace {

// "bytes=N-" or "bytes=N-M": N; -1 for anything else.
long long rangeStart(const std::string& range) {
    if (range.rfind("bytes=", 0) != 0 || range.find(',') != std::string::npos)
        return -1;
    // stoll throws both when there is no number and when it overflows; either ends as -1.
    try {
        std::size_t used = 0;
        long long start = std::stoll(range.substr(6), &used);
        // A dash must follow the digits. "bytes=5-9" has used = 1 and a dash at index 7, giving 5;
        // in "bytes=-5" stoll takes "-5" whole, nothing follows, and the result is -1.
        return range.size() > 6 + used && range[6 + used] == '-' ? start : -1;
    } catch (...) {
        return -1;
    }
}

}  // namespace

// Must be called without the mutex, so that reading a file does not hold up other requests. For
// the piece-wise kinds it only installs a provider, which the library calls after the handler has
// returned.
void ContentServer::respond(const httplib::Request& request, const std::optional<Behaviour>& behaviour,
                            httplib::Response& response) {
    auto file = resolve(root, request.path);
    if (!behaviour || behaviour->kind == Behaviour::Kind::Whole) {
        if (!file) {
            response.status = 404;
            response.set_content("<html><body>404 Not Found</body></html>", "text/html");
            return;
        }
        std::string content = readAll(*file);
        std::string etag = behaviour && !behaviour->etag.empty() ? behaviour->etag : etagOf(content);
        if (!behaviour || behaviour->sendEtag)
            response.set_header("ETag", etag);
        if (behaviour && !behaviour->lastModified.empty())
            response.set_header("Last-Modified", behaviour->lastModified);
        if (behaviour && !behaviour->date.empty())
            response.set_header("Date", behaviour->date);
        std::string range = request.get_header_value("Range");
        std::string ifRange = request.get_header_value("If-Range");
        long long start = rangeStart(range);
        // An overridden path ignores Range and sends everything with 200. Otherwise If-Range must
        // equal the ETag exactly, or the client gets the whole file instead of a part that does
        // not fit what it holds.
        if (behaviour || range.empty() || (!ifRange.empty() && ifRange != etag)) {
            response.status = 200;
            response.set_content(content, "application/octet-stream");
        } else if (start >= 0 && static_cast<unsigned long long>(start) < content.size()) {
            response.status = 206;
            response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(content.size() - 1) + "/" +
                                                     std::to_string(content.size()));
            response.set_content(content.substr(static_cast<std::size_t>(start)), "application/octet-stream");
        } else {
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
        }
        return;
    }
    // Shared ownership keeps the bytes alive for providers that run after this function has
    // returned. A path without a file gets 4096 filler bytes, so these behaviours work without
    // one.
    auto content = std::make_shared<std::string>(file ? readAll(*file) : std::string(4096, 'x'));
    if (behaviour->kind != Behaviour::Kind::Status && behaviour->kind != Behaviour::Kind::Redirect) {
        if (behaviour->sendEtag)
            response.set_header("ETag", behaviour->etag.empty() ? etagOf(*content) : behaviour->etag);
        if (!behaviour->lastModified.empty())
            response.set_header("Last-Modified", behaviour->lastModified);
        if (!behaviour->date.empty())
            response.set_header("Date", behaviour->date);
    }
    // Counts what a piece-wise sender got out, as the client took it.
    std::string path = request.path;
    auto sendPiece = [this, path](httplib::DataSink& sink, const char* data, std::size_t size) {
        // False tells the library to abandon the response. Bytes are added only after a successful
        // write, and the mutex is not held while writing, which may block on a slow client.
        if (!sink.write(data, size))
            return false;
        std::lock_guard<std::mutex> lock(mutex);
        bytesSent[path] += size;
        return true;
    };
    // Small pieces let sent() grow during a transfer: 150000 bytes go out as 65536, 65536 and
    // 18928. Being static, the constant needs no capture in the lambdas, although std::min takes
    // it by reference.
    static constexpr std::size_t pieceBytes = 64 * 1024;
    switch (behaviour->kind) {
    case Behaviour::Kind::Status:
        response.status = behaviour->status;
        if (!behaviour->retryAfter.empty())
            response.set_header("Retry-After", behaviour->retryAfter);
        response.set_content(behaviour->body, "text/html");
        break;
    case Behaviour::Kind::Redirect: response.set_redirect(behaviour->location); break;
    case Behaviour::Kind::Chunked:
        response.set_chunked_content_provider(
            "application/octet-stream", [content, sendPiece](std::size_t offset, httplib::DataSink& sink) {
                // A chunked body has no declared length, so done() is what marks its proper end.
                if (offset >= content->size()) {
                    sink.done();
                    return true;
                }
                return sendPiece(sink, content->data() + offset, std::min(pieceBytes, content->size() - offset));
            });
        break;
    // Sends the body text again and again without calling done(), so the response ends only when a
    // write fails or the server shuts down.
    case Behaviour::Kind::Endless: {
        auto piece = std::make_shared<std::string>(behaviour->body);
        response.set_chunked_content_provider("application/octet-stream",
                                              [piece, sendPiece](std::size_t, httplib::DataSink& sink) {
                                                  return sendPiece(sink, piece->data(), piece->size());
                                              });
        break;
    }
    case Behaviour::Kind::Sized:
        response.set_content_provider(
            content->size(), "application/octet-stream",
            [content, sendPiece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sendPiece(sink, content->data() + offset, std::min(pieceBytes, length));
            });
        break;
    case Behaviour::Kind::Empty: response.set_content("", "application/octet-stream"); break;
    // Promises the full length but sends half: of 4096 bytes, 2048 go out, and the next call comes
    // with offset 2048 and aborts, leaving the client short.
    case Behaviour::Kind::Cut:
        response.set_content_provider(content->size(), "application/octet-stream",
                                      [content](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0)
                                              return false;
                                          sink.write(content->data(), content->size() / 2);
                                          return true;
                                      });
        break;
    // Headers promise a body of which no byte follows. The wait polls in 10 ms steps, so
    // destruction ends it quickly, and it gives up after 120 seconds at the latest.
    case Behaviour::Kind::Stall:
        response.set_content_provider(content->size(), "application/octet-stream",
                                      [this](std::size_t, std::size_t, httplib::DataSink&) {
                                          auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
                                          while (!stopping && std::chrono::steady_clock::now() < end)
                                              std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                          return false;
                                      });
        break;
    // At most 16 bytes per delay: 4096 bytes with a delay of 10 ms take 256 pieces and at least
    // 2.56 seconds. Checking stopping before each piece keeps a long transfer from holding up the
    // destructor.
    case Behaviour::Kind::Trickle: {
        int delay = behaviour->delayMs;
        response.set_content_provider(
            content->size(), "application/octet-stream",
            [this, content, delay, sendPiece](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                if (stopping)
                    return false;
                std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                return sendPiece(sink, content->data() + offset, std::min<std::size_t>(16, length));
            });
        break;
    }
    case Behaviour::Kind::Whole:
    case Behaviour::Kind::Together:
    case Behaviour::Kind::Silent:  // answered before
        break;
    }
}

// Needs server to exist already. Options, queue and handler are set before binding, and binding
// comes before the thread starts, so a busy port is reported as an exception from the constructor.
void ContentServer::setUp() {
    // Headers and body go out in separate writes: without this, Nagle's rule
    // and the client's delayed acknowledgement add 40 ms to every response.
    server->set_tcp_nodelay(true);
    // The library closes a connection after 5 requests by default, which
    // would hide whether a client reuses it.
    server->set_keep_alive_max_count(100000);
    // The library takes ownership of the returned pointer.
    server->new_task_queue = [this] { return new CountingQueue(accepted); };
    server->Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
        // Ranges are answered below, by the rules a test sets: the library
        // must not cut the body a second time.
        const_cast<httplib::Request&>(request).ranges.clear();
        std::optional<Behaviour> behaviour;
        {
            std::lock_guard<std::mutex> lock(mutex);
            auto found = overrides.find(request.path);
            if (found != overrides.end() && !found->second.empty()) {
                Behaviour& first = found->second.front();
                // Copied, because the queue entry may be popped just below and because the answer
                // is built after the lock is gone.
                behaviour = first;
                // With times = 2 the first request leaves 1, the second leaves 0 and removes the
                // entry. With times = 0 the entry is never counted down and stays in force.
                if (first.times > 0 && --first.times == 0)
                    found->second.pop_front();
            }
        }
        if (behaviour && behaviour->kind == Behaviour::Kind::Silent) {
            // Seen, never answered: what the client gets is its own deadline.
            std::unique_lock<std::mutex> lock(mutex);
            // Logged before waiting, so that a test can see the request while the client still
            // hangs. Status 0 marks it as unanswered.
            log.push_back({request.path, request.get_header_value("Range"), request.get_header_value("If-Range"), 0});
            const int cleared = overridesCleared;
            // Waiting releases the mutex, so other requests and the test's own calls go on
            // meanwhile.
            gathering.wait(lock, [&] { return stopping || overridesCleared != cleared; });
            return;
        }
        if (behaviour && behaviour->kind == Behaviour::Kind::Together) {
            std::unique_lock<std::mutex> lock(mutex);
            mostWaitingTogether = std::max(mostWaitingTogether, ++waitingTogether);
            gathering.notify_all();
            int count = behaviour->together;
            // Tests the peak, not the current count, since the first to wake lowers the count
            // before the others look. With together = 3, two requests wait and the third frees
            // all; if it does not come, they go on after 5 seconds.
            gathering.wait_for(lock, std::chrono::seconds(5), [&] { return mostWaitingTogether >= count || stopping; });
            --waitingTogether;
            behaviour.reset();  // then served as it is
        }
        respond(request, behaviour, response);
        // Logged after respond() because the status is known only then. The lock is taken this
        // late because respond() must run without it.
        std::lock_guard<std::mutex> lock(mutex);
        log.push_back(
            {request.path, request.get_header_value("Range"), request.get_header_value("If-Range"), response.status});
    });

    // SO_REUSEADDR only: httplib's default SO_REUSEPORT would let a second
    // server share a busy port and take some of the first one's requests.
    server->set_socket_options([](socket_t sock) {
        // Takes effect only if set before the bind, which is when the library calls this function.
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Port 0 lets the system choose; the result is stored so that url() names the real port.
    if (boundPort == 0) {
        boundPort = server->bind_to_any_port("127.0.0.1");
        if (boundPort <= 0)
            throw std::runtime_error("cannot listen on any port");
    } else if (!server->bind_to_port("127.0.0.1", boundPort)) {
        throw std::runtime_error(bindFailure(boundPort));
    }
    listener = std::thread([this] { server->listen_after_bind(); });
    // Returns only once the server is running: stop() has no effect on a server that has not
    // started, so a very early destructor would wait in join() for ever.
    while (!server->is_running())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
