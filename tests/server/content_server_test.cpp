// The content server program as the demo and the end-to-end runs start it:
// it tells which port it serves, and a port it cannot have ends it loudly.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "support/content.h"
#include "support/temp_dir.h"

namespace {

struct Output {
    std::string text;  // stdout and stderr together, up to the first "listening" line or the end
    bool listening = false;
    int status = -1;  // wait status, once it ended
};

// Starts the server on `port` and reads what it says; a server that reports
// listening is then asked to stop.
Output runServer(const std::filesystem::path& dir, int port) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    std::string root = (dir / "content").string(), pki = (dir / "pki").string(), portText = std::to_string(port);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        close(fds[1]);
        execl(CONTENT_SERVER_EXE, CONTENT_SERVER_EXE, "--root", root.c_str(), "--port", portText.c_str(), "--pki",
              pki.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    Output out;
    std::unique_ptr<FILE, int (*)(FILE*)> stream(fdopen(fds[0], "r"), fclose);
    char line[512];
    while (std::fgets(line, sizeof line, stream.get())) {
        out.text += line;
        if (out.text.find("listening on ") != std::string::npos) {
            out.listening = true;
            kill(pid, SIGTERM);
            break;
        }
    }
    waitpid(pid, &out.status, 0);
    return out;
}

// A listening socket on 127.0.0.1 that takes no part in port sharing.
struct HeldPort {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    HeldPort() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd, reinterpret_cast<sockaddr*>(&address), size);
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
        port = ntohs(address.sin_port);
    }
    ~HeldPort() { close(fd); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
};

}  // namespace

TEST(ContentServerProgram, APortTakenByAnotherProgramEndsItWithThePortNamed) {
    struct Case {
        const char* holder;
        std::function<int(const std::filesystem::path&)> hold;  // returns the held port
    };
    std::unique_ptr<HeldPort> plain;
    std::unique_ptr<ContentServer> other;
    const std::vector<Case> cases = {
        {"a plain listening socket",
         [&](const std::filesystem::path&) { return (plain = std::make_unique<HeldPort>())->port; }},
        {"another content server",
         [&](const std::filesystem::path& root) {
             return (other = std::make_unique<ContentServer>(root, TestPki::get().server))->port();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        TempDir dir;
        int port = c.hold(dir.path());
        Output out = runServer(dir.path(), port);
        EXPECT_FALSE(out.listening);
        EXPECT_TRUE(WIFEXITED(out.status)) << out.text;
        EXPECT_EQ(WEXITSTATUS(out.status), 1);
        EXPECT_EQ(out.text, "content_server: port " + std::to_string(port) + " is in use\n");
    }
}

TEST(ContentServerProgram, PortZeroServesOnAFreePortItNames) {
    TempDir dir;
    Output out = runServer(dir.path(), 0);
    ASSERT_TRUE(out.listening) << out.text;
    int port = 0;
    ASSERT_EQ(std::sscanf(out.text.c_str(), "listening on https://localhost:%d/", &port), 1) << out.text;
    EXPECT_GT(port, 0);
    ASSERT_TRUE(WIFEXITED(out.status));
    EXPECT_EQ(WEXITSTATUS(out.status), 0);
}
