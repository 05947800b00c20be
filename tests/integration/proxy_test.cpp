// Updates through a real proxy server (Debian's tinyproxy), with and without
// Basic authentication, named as libcurl reads it on Linux: the environment's
// https_proxy. Every connection the content server accepts is a tunnel the
// proxy logged, so nothing went to the server directly. Runs in a network
// namespace of its own where the machine allows it.
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/update_fixture.h"
#include "update/status_text.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A port free on the loopback interface now.
int freePort() {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int port = 0;
    if (bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(socket);
    return port;
}

bool accepts(int port) {
    int socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socket);
    return connected;
}

// tinyproxy in the foreground on a port of its own, logging every request;
// stopped by its PID.
class Tinyproxy {
public:
    Tinyproxy(const fs::path& folder, const std::string& basicAuth) : log(folder / "tinyproxy.log") {
        const fs::path config = folder / "tinyproxy.conf";
        writeText(config, "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nLogFile \"" + log.string() +
                              "\"\nLogLevel Connect\nMaxClients 50\nAllow 127.0.0.1\n" +
                              (basicAuth.empty() ? "" : "BasicAuth " + basicAuth + "\n"));
        pid = fork();
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);  // a test that dies leaves no proxy behind
            execl(TINYPROXY_EXE, TINYPROXY_EXE, "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Ready once it accepts; the deadline only guards against a hang.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!accepts(port) && std::chrono::steady_clock::now() < deadline && waitpid(pid, nullptr, WNOHANG) == 0)
            std::this_thread::sleep_for(2ms);
    }
    ~Tinyproxy() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    // The tunnels it opened to the content server (the only one it is asked
    // for).
    int tunnels() const {
        const std::string opened = "Established connection to host \"localhost\"";
        const std::string text = fs::exists(log) ? readText(log) : "";
        int count = 0;
        for (std::size_t at = text.find(opened); at != std::string::npos; at = text.find(opened, at + 1))
            ++count;
        return count;
    }

    const int port = freePort();

private:
    const fs::path log;
    pid_t pid = -1;
};

// Sets an environment variable for one scope, and takes it back after.
class Environment {
public:
    Environment(const char* name_, const char* value) : name(name_) {
        if (const char* was = getenv(name))
            before = was;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~Environment() {
        if (before)
            setenv(name, before->c_str(), 1);
        else
            unsetenv(name);
    }
    Environment(const Environment&) = delete;
    Environment& operator=(const Environment&) = delete;

private:
    const char* name;
    std::optional<std::string> before;
};

}  // namespace

using Proxied = UpdateFixture;

TEST_F(Proxied, TheUpdateGoesThroughTheEnvironmentsProxyWithOrWithoutBasicAuthentication) {
    if (!fs::exists(TINYPROXY_EXE))
        GTEST_SKIP() << "no tinyproxy at " << TINYPROXY_EXE << " (scripts/setup.sh installs it)";
    tree.publishGame({{"a.dat", "alpha"}, {"b.dat", std::string(200000, 'b')}});
    struct Case {
        const char* name;
        const char* basicAuth;    // what the proxy asks; empty: nothing
        const char* credentials;  // given in https_proxy ("user:password@"); empty: none
        bool serverReachable;     // false: the proxy cannot reach the content server
        const wchar_t* status;
    };
    const Case cases[] = {
        {"an open proxy", "", "", true, L"Done!"},
        {"a proxy that asks for Basic authentication, given it", "kestrel s3cret", "kestrel:s3cret@", true, L"Done!"},
        {"a proxy that asks for Basic authentication, not given it", "kestrel s3cret", "", true,
         update::statusText::proxyRefused},
        {"a proxy that asks for Basic authentication, given the wrong password", "kestrel s3cret", "kestrel:wrong@",
         true, update::statusText::proxyRefused},
        {"a proxy that cannot reach the server", "", "", false, update::statusText::proxyFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir proxyFolder;
        Tinyproxy proxy(proxyFolder.path(), c.basicAuth);
        ASSERT_TRUE(accepts(proxy.port));
        const std::string proxyUrl = "http://" + std::string(c.credentials) + "127.0.0.1:" + std::to_string(proxy.port);
        Environment https("https_proxy", proxyUrl.c_str()), upper("HTTPS_PROXY", nullptr), all("ALL_PROXY", nullptr),
            none("no_proxy", nullptr), noneUpper("NO_PROXY", nullptr);
        // Nothing listens on port 1.
        baseUrl = c.serverReachable ? "" : "https://localhost:1/";
        fs::remove_all(install / "DataNew");
        const int connectionsBefore = server.connections();
        const std::size_t logFrom = logText().size();
        // Its own downloader: no connection an earlier case left open is reused.
        net::Downloader transfers{bundle, net::TransferTimeouts{5, 2, 1}};

        Outcome result = runWith(transfers, {}, {});
        EXPECT_EQ(result.status, c.status);
        const int connections = server.connections() - connectionsBefore;
        if (c.status == std::wstring(L"Done!")) {
            EXPECT_EQ(installed("b.dat"), std::string(200000, 'b'));
            EXPECT_GT(connections, 0);
        } else {
            EXPECT_FALSE(exists("a.dat"));
        }
        // Every connection the server took came through the proxy.
        EXPECT_EQ(connections, proxy.tunnels());
        EXPECT_EQ(logText().substr(logFrom).find("s3cret"), std::string::npos);
    }
}
