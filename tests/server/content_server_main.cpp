// The test content server as a program, for the demo and for runs of the
// Windows build: serves a folder over HTTPS on 127.0.0.1.
//   content_server --root DIR [--port N] --pki DIR
//   content_server --pki DIR --make-only
// Once it serves, it prints "listening on https://localhost:PORT/" (port 0 or
// none: a free port of its choice); a port it cannot have ends it with status 1
// and the reason ("port N is in use") on stderr.
// With --pki it makes a fresh authority and a certificate for localhost and
// 127.0.0.1, and writes the authority to DIR/ca.pem (the bundle a test build
// of the launcher trusts) unless DIR already holds ca.pem, ca.key, server.pem
// and server.key, which are then reused.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <pthread.h>

#include <openssl/pem.h>

#include "server/content_server.h"

namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

testpki::Identity load(const fs::path& certFile, const fs::path& keyFile) {
    testpki::Identity id;
    std::string cert = read(certFile), key = read(keyFile);
    BIO* cb = BIO_new_mem_buf(cert.data(), static_cast<int>(cert.size()));
    BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
    id.cert.reset(PEM_read_bio_X509(cb, nullptr, nullptr, nullptr));
    id.key.reset(PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr));
    BIO_free(cb);
    BIO_free(kb);
    return id;
}

int serve(int argc, char** argv) {
    fs::path root, pki;
    int port = 0;
    bool makeOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string flag = argv[i];
        if (flag == "--make-only")
            makeOnly = true;
        else if (i + 1 >= argc)
            break;
        else if (flag == "--root")
            root = argv[++i];
        else if (flag == "--port")
            port = std::stoi(argv[++i]);
        else if (flag == "--pki")
            pki = argv[++i];
    }
    if (pki.empty() || (root.empty() && !makeOnly)) {
        std::fprintf(stderr, "usage: content_server --root DIR [--port N] --pki DIR | --pki DIR --make-only\n");
        return 2;
    }
    fs::create_directories(pki);
    testpki::Identity server;
    if (fs::exists(pki / "server.pem") && fs::exists(pki / "server.key")) {
        server = load(pki / "server.pem", pki / "server.key");
    } else {
        testpki::Identity ca = testpki::makeAuthority("Kestrelon Test Authority");
        server = testpki::issueServer(ca, {"localhost"}, {"127.0.0.1"});
        write(pki / "ca.pem", ca.certPem());
        write(pki / "ca.key", ca.keyPem());
        write(pki / "server.pem", server.certPem());
        write(pki / "server.key", server.keyPem());
    }
    if (makeOnly)
        return 0;
    // Blocked before the server's threads exist, so they inherit the mask and
    // the stop request waits for the main thread alone: a handler's flag could
    // land on a thread parked in accept and never be seen.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    ContentServer content(root, server, port);
    std::printf("listening on %s\n", content.url().c_str());
    std::fflush(stdout);
    int received = 0;
    while (sigwait(&stop, &received) != 0) {
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return serve(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "content_server: %s\n", e.what());
        return 1;
    }
}
