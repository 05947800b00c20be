/*
 * Accepts TLS connections on a loopback port and writes one fixed byte string to each client, in
 * small pieces with a pause after each. The constructor has TLS and the listening socket ready
 * before it starts the accept thread, which then starts one thread per connection. The accept,
 * read and send loops test a shared stop flag, which the destructor sets before it joins the
 * threads and frees what they use.
 */
#include "server/paced_server.h"

#include <algorithm>
#include <stdexcept>

#include <csignal>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

// A piece size of 0 is raised to 1, because the send loop advances by it and would otherwise never
// end.
PacedServer::PacedServer(const testpki::Identity& identity, std::string reply_, std::size_t piece_,
                         std::chrono::milliseconds pause_)
    : reply(std::move(reply_)), piece(std::max<std::size_t>(piece_, 1)), pause(pause_) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that hangs up ends its connection, not the process
    context = SSL_CTX_new(TLS_server_method());
    if (!context || SSL_CTX_use_certificate(context, identity.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context, identity.key.get()) != 1)
        throw std::runtime_error("paced server: TLS set-up failed");
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The port in the address is still 0, so the system picks a free one and getsockname reads
    // back which.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("paced server: cannot listen");
    port = ntohs(address.sin_port);
    acceptor = std::thread([this] { accept(); });
}

PacedServer::~PacedServer() {
    stopping = true;
    // The acceptor has to end first: it appends to the connection list, which must not change
    // during the loop below.
    acceptor.join();
    for (std::thread& connection : connections)
        connection.join();
    close(listener);
    SSL_CTX_free(context);
}

std::string PacedServer::url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port) + "/" + path;
}

void PacedServer::accept() {
    while (!stopping) {
        pollfd waiting{listener, POLLIN, 0};
        // The 20 ms timeout lets the loop look at the stop flag even when no client comes.
        if (poll(&waiting, 1, 20) <= 0)
            continue;
        int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0)
            connections.emplace_back([this, connection] { serve(connection); });
    }
}

void PacedServer::serve(int connection) {
    SSL* tls = SSL_new(context);
    SSL_set_fd(tls, connection);
    if (SSL_accept(tls) == 1) {
        // The request, up to the blank line that ends its headers.
        std::string request;
        char buffer[4096];
        // The whole text so far is searched each time, since the blank line may be split between
        // two reads.
        while (!stopping && request.find("\r\n\r\n") == std::string::npos) {
            int got = SSL_read(tls, buffer, sizeof buffer);
            if (got <= 0)
                break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        for (std::size_t at = 0; !stopping && at < reply.size(); at += piece) {
            // The last piece may be shorter: 10 bytes in pieces of 4 go out as 4, 4 and 2.
            std::size_t size = std::min(piece, reply.size() - at);
            if (SSL_write(tls, reply.data() + at, static_cast<int>(size)) <= 0)
                break;
            bytesSent += size;
            std::this_thread::sleep_for(pause);
        }
        SSL_shutdown(tls);
    }
    SSL_free(tls);
    close(connection);
}
