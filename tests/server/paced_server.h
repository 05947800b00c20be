#pragma once
// A TLS server that answers every request with the same bytes, sent a few at
// a time: replies whose headers come slower than any HTTP server library
// would send them.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "server/pki.h"

struct ssl_ctx_st;

class PacedServer {
public:
    // Sends `reply` in pieces of `piece` bytes, `pause` apart, on 127.0.0.1,
    // any free port.
    PacedServer(const testpki::Identity& identity, std::string reply, std::size_t piece,
                std::chrono::milliseconds pause);
    ~PacedServer();
    PacedServer(const PacedServer&) = delete;
    PacedServer& operator=(const PacedServer&) = delete;

    std::string url(const std::string& path = "") const;
    // Bytes of the reply sent so far, over every connection.
    std::size_t sent() const { return bytesSent.load(); }

private:
    void accept();
    void serve(int connection);

    const std::string reply;
    const std::size_t piece;
    const std::chrono::milliseconds pause;
    ssl_ctx_st* context = nullptr;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> bytesSent{0};
    std::thread acceptor;
    std::vector<std::thread> connections;  // the acceptor's
};
