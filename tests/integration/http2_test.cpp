// Game files over HTTP/2. Against a server that misbehaves on request
// (server/h2_server.py), each way an HTTP/2 server or CDN ends streams or
// connections is a passing fault: every file still arrives, many streams in
// flight at once. Against nginx as deployed: ranges, size limits and the byte
// counts hold over HTTP/2 too.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <netinet/in.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <zstd.h>

#include "base/hash.h"
#include "support/update_fixture.h"
#include "update/game/file_install.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A server program that says "listening on ..." once it serves; stopped by
// its PID.
class ServerProcess {
public:
    explicit ServerProcess(const std::vector<std::string>& command) {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // A test that dies leaves no server behind.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            dup2(fds[1], 1);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> argv;
            for (const std::string& word : command)
                argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(fds[1]);
        output = fdopen(fds[0], "r");
        char line[512];
        const std::string said = "listening on ";
        while (output && std::fgets(line, sizeof line, output)) {
            std::string text(line);
            if (text.rfind(said, 0) == 0) {
                announced = text.substr(said.size(), text.find_last_not_of("\r\n") + 1 - said.size());
                break;
            }
        }
    }
    ~ServerProcess() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (output)
            std::fclose(output);
    }
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string announced;  // what followed "listening on "; empty when it never said

private:
    pid_t pid = -1;
    FILE* output = nullptr;
};

// Waits until `ready` holds; the deadline only guards against a hang.
bool waitFor(const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The test authority's files as a server loads them.
void writePki(const fs::path& folder) {
    const TestPki& pki = TestPki::get();
    writeText(folder / "ca.pem", pki.authority.certPem());
    writeText(folder / "server.pem", pki.server.certPem());
    writeText(folder / "server.key", pki.server.keyPem());
}

// Text of `size` bytes drawn from 64 letters: it compresses, but not to
// nothing, and each compression level frames it differently.
std::string letters(std::size_t size, std::uint64_t seed) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::mt19937_64 random(seed);
    std::string text(size, ' ');
    for (char& c : text)
        c = alphabet[random() % 64];
    return text;
}

std::string frameAtLevel(const std::string& content, int level) {
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), level));
    return frame;
}

// A few hundred small files, some in folders.
std::vector<ContentTree::GameFile> smallFiles(int count) {
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < count; ++i) {
        std::string name = (i % 3 ? "pack" + std::to_string(i % 5) + "\\" : "") + "f" + std::to_string(i) + ".dat";
        files.push_back({name, letters(150 + static_cast<std::size_t>(i * 37 % 3000), static_cast<std::uint64_t>(i))});
    }
    return files;
}

std::string localName(std::string listed) {
    for (char& c : listed)
        if (c == '\\')
            c = '/';
    return listed;
}

}  // namespace

// The launcher against server/h2_server.py, with the shipped numbers of files
// in flight. The fixture's short stall window (2 s) and retry pause stay: a
// stalled or held stream then ends within seconds rather than a minute, and a
// file whose stream a fault ended is tried again at once.
struct Http2Update : UpdateFixture {
    TempDir pkiFiles;
    TempDir serverState;
    const std::vector<ContentTree::GameFile> files = smallFiles(300);
    std::optional<ServerProcess> h2Server;

    void SetUp() override {
        UpdateFixture::SetUp();
        transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;
        writePki(pkiFiles.path());
    }

    fs::path statsFile() const { return serverState / "stats"; }

    // A server of the content tree with these fault options, in place of any
    // before it.
    void startServer(const std::vector<std::string>& options) {
        h2Server.reset();
        std::vector<std::string> command = {"/usr/bin/python3",
                                            H2_SERVER_SCRIPT,
                                            serverRoot.path().string(),
                                            "--cert",
                                            (pkiFiles / "server.pem").string(),
                                            "--key",
                                            (pkiFiles / "server.key").string(),
                                            "--stats",
                                            statsFile().string()};
        command.insert(command.end(), options.begin(), options.end());
        h2Server.emplace(command);
        ASSERT_FALSE(h2Server->announced.empty()) << "the HTTP/2 server did not start";
        baseUrl = "https://localhost:" + h2Server->announced + "/";
    }

    // What the server saw so far.
    std::map<std::string, long> stats() const {
        std::map<std::string, long> seen;
        std::istringstream lines(readText(statsFile()));
        std::string name;
        long value = 0;
        while (lines >> name >> value)
            seen[name] = value;
        return seen;
    }

    // Runs the update afresh; the log lines it wrote.
    std::pair<Outcome, std::string> runAfresh(std::function<void(update::Updater&)> duringRun = {}) {
        fs::remove_all(install / "DataNew");
        std::size_t logged = logText().size();
        Outcome result = run({}, std::move(duringRun));
        return {result, logText().substr(logged)};
    }

    void expectInstalled(const ContentTree::GameFile& file) {
        EXPECT_TRUE(installed(localName(file.path)) == file.content) << file.path;
    }
};

namespace {

// Requests answered before a hold: the two manifests and enough files for
// the launcher to see how fast the line is, which it widens on.
const std::string answeredBeforeHold = "60";

// The options given, after ones that answer nothing past the first files
// until 20 streams are in flight at once: a launcher that keeps four in
// flight, as over HTTP/1.1, never gets past them.
std::vector<std::string> gathering(std::vector<std::string> options) {
    options.insert(options.begin(), {"--hold-after", answeredBeforeHold, "--release-at", "20"});
    return options;
}

}  // namespace

TEST_F(Http2Update, EachWayAServerEndsStreamsIsAPassingFault) {
    tree.publishGame(files);
    struct Fault {
        const char* name;
        std::vector<std::string> options;
        std::map<std::string, long> atLeast;  // what shows the fault happened
        std::map<std::string, long> atMost;
    };
    const Fault faults[] = {
        {"GOAWAY after 60 requests on a connection",
         gathering({"--goaway-after", "60"}),
         {{"goaways", 4}, {"h2_connections", 5}, {"most_in_flight", 20}},
         {}},
        // The files that follow wait for one new connection and share it.
        {"GOAWAY after the two manifests",
         gathering({"--goaway-first", "2"}),
         {{"goaways", 1}, {"most_in_flight", 20}},
         {{"h2_connections", 2}}},
        {"every 25th stream refused",
         gathering({"--refuse-every", "25"}),
         {{"refused", 12}, {"most_in_flight", 20}},
         {}},
        {"the connection cut with every stream in flight",
         {"--hold-after", answeredBeforeHold, "--reset-at", "40"},
         {{"cuts", 1}, {"cut_in_flight", 40}, {"ended_with_connection", 40}, {"h2_connections", 2}},
         {}},
        {"HTTP/1.1 alone after 120 requests",
         gathering({"--downgrade-after", "120"}),
         {{"goaways", 1}, {"most_in_flight", 20}, {"http1_connections", 1}, {"http1_requests", 100}},
         // Over HTTP/1.1 four files at once; the streams in flight when the
         // server moved may take one more connection, as large files do
         // beside a shared one.
         {{"http1_connections", 5}}},
        // What a busy CDN sends under load, at the start of an install, many
        // times over: a declined stream says nothing of the file, and the
        // declined ones are sent again together after a pause rather than
        // each at once over a new connection (a TLS handshake each: the
        // server keeps no sessions).
        {"100 GOAWAYs (last stream 0)",
         {"--burst", "goaway", "--burst-count", "100"},
         {{"burst", 100}},
         // Each ends its connection: one more each, no more.
         {{"connections", 100 + 5}}},
        {"200 streams reset with ENHANCE_YOUR_CALM",
         {"--burst", "calm", "--burst-count", "200"},
         {{"burst", 200}},
         // Sent again on the connection they came on.
         {{"connections", 3}}},
        {"300 streams refused (REFUSED_STREAM)",
         {"--burst", "refuse", "--burst-count", "300"},
         {{"burst", 300}},
         // The library leaves a connection that refused a stream: one for
         // each pause, shared by the files sent again after it (four at
         // once, until a reply shows that many may travel; fewer when a
         // refusal comes back before all four went out, as on a busy
         // machine). A new connection for each refusal would be 300.
         {{"connections", 300 / 2}}},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        startServer(fault.options);
        auto [result, log] = runAfresh();
        EXPECT_EQ(result.status, L"Done!") << log;
        for (const auto& file : files)
            expectInstalled(file);
        EXPECT_NE(log.find("Game files: 300 listed, 300 downloaded, 0 failed, 0 removed\n"), std::string::npos) << log;
        std::map<std::string, long> seen = stats();
        for (const auto& [name, least] : fault.atLeast)
            EXPECT_GE(seen[name], least) << name << "\n" << readText(statsFile());
        for (const auto& [name, most] : fault.atMost)
            EXPECT_LE(seen[name], most) << name << "\n" << readText(statsFile());
    }
}

TEST_F(Http2Update, AStalledStreamIsRetriedAndCountedAloneWhileTheOthersFlow) {
    const ContentTree::GameFile stalled{"stalled.dat", letters(4000, 99)};
    std::vector<ContentTree::GameFile> all = files;
    all.insert(all.begin() + 150, stalled);
    tree.publishGame(all);
    struct Case {
        const char* name;
        const char* times;  // replies of the file that stall; "0": every one
        const char* sends;  // what a stalled reply sends before it stops
        std::wstring status;
        const char* counted;
        long stalls;  // the first attempt and three retries at most
    };
    const Case cases[] = {
        {"its first reply stops half-way", "1", "half", L"Done!", "301 listed, 301 downloaded, 0 failed", 1},
        // Without body bytes the stall shows sooner: the library averages
        // the speed over several seconds.
        {"every reply stops after its headers", "0", "headers", L"1 game file could not be updated.",
         "301 listed, 300 downloaded, 1 failed", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startServer(gathering(
            {"--stall", "/kzpnew/game/data/stalled.dat.kzp", "--stall-times", c.times, "--stall-sends", c.sends}));
        auto [result, log] = runAfresh();
        EXPECT_EQ(result.status, c.status) << log;
        for (const auto& file : files)
            expectInstalled(file);
        EXPECT_EQ(exists("stalled.dat"), c.stalls == 1);
        EXPECT_NE(log.find(std::string("Game files: ") + c.counted), std::string::npos) << log;
        EXPECT_EQ(stats()["stalls"], c.stalls);
        EXPECT_GE(stats()["most_in_flight"], 20);
    }
}

TEST_F(Http2Update, ClosingWithManyStreamsInFlightEndsEveryOne) {
    tree.publishGame(files);
    startServer({"--hold-after", answeredBeforeHold});
    {
        // Gone once the run has ended, as the launcher's is: the streams
        // that a closed window leaves on a connection end with it.
        net::Downloader transfers{bundle, net::TransferTimeouts{5, 2, 1}};
        Outcome result = runWith(transfers, {}, [&](update::Updater&) {
            EXPECT_TRUE(waitFor([&] { return stats()["in_flight"] >= 50; }));
            open = false;
        });
        EXPECT_FALSE(result.gameReady);
        EXPECT_NE(result.status, L"Done!");
        EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    }
    // Each stream the server held is reset, or gone with its connection.
    EXPECT_TRUE(waitFor([&] { return stats()["in_flight"] == 0; })) << "in flight: " << stats()["in_flight"];
    EXPECT_GE(stats()["client_resets"] + stats()["ended_with_connection"], 50);
}

namespace {

// A port that nothing listens on now.
int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

// One line of nginx-content.sh's access log.
struct Logged {
    std::string path, protocol;
    int status = 0;
    std::int64_t bytes = 0;
};

}  // namespace

// nginx serving the content tree as deployed (scripts/nginx-content.sh),
// HTTP/2 offered.
struct NginxHttp2 : UpdateFixture {
    TempDir pkiFiles;
    TempDir work;
    std::optional<ServerProcess> nginx;

    void SetUp() override {
        UpdateFixture::SetUp();
        transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;
        writePki(pkiFiles.path());
    }

    void start(const std::vector<std::string>& directives = {}) {
        std::vector<std::string> command = {"/bin/bash",
                                            NGINX_CONTENT_SCRIPT,
                                            serverRoot.path().string(),
                                            std::to_string(freePort()),
                                            pkiFiles.path().string(),
                                            (work / "nginx").string()};
        command.insert(command.end(), directives.begin(), directives.end());
        nginx.emplace(command);
        ASSERT_FALSE(nginx->announced.empty()) << "nginx did not start";
        baseUrl = nginx->announced;
    }

    std::vector<Logged> accessLog() const {
        std::vector<Logged> lines;
        std::istringstream log(readText(work / "nginx/access.log"));
        for (std::string line; std::getline(log, line);) {
            // ADDR conn=N "GET /path PROTOCOL" STATUS BYTES
            std::size_t from = line.find('"'), to = line.rfind('"');
            std::istringstream request(line.substr(from + 1, to - from - 1));
            std::istringstream figures(line.substr(to + 1));
            Logged entry;
            std::string method;
            request >> method >> entry.path >> entry.protocol;
            figures >> entry.status >> entry.bytes;
            lines.push_back(entry);
        }
        return lines;
    }
};

TEST_F(NginxHttp2, ACutTransferGoesOnWithARangeUnlessTheFileChangedAndEveryByteCountsOnce) {
    const std::string bigPath = "/kzpnew/game/data/big.dat.kzp";
    const std::string content = letters(512 * 1024, 7);
    const std::string frame = zstdFrame(content);
    const std::string republished = frameAtLevel(content, 19);  // the same content, framed anew
    ASSERT_NE(republished, frame);
    std::vector<ContentTree::GameFile> files = smallFiles(20);
    std::int64_t smallBytes = 0;
    for (const auto& file : files)
        smallBytes += static_cast<std::int64_t>(zstdFrame(file.content).size());
    files.push_back({"big.dat", content});
    const auto frameBytes = static_cast<std::int64_t>(frame.size());
    const fs::path partial = update::FileInstaller::partialPath(install / "DataNew/big.dat",
                                                                base::hashBuffer(content.data(), content.size()));
    // The large file trickles: a run can be closed before all of it is there.
    start({"location = " + bigPath + " { limit_rate 128k; }"});

    struct Case {
        const char* name;
        bool changed;
        int status;  // of the request that goes on
    };
    for (const Case& c : {Case{"the same file", false, 206}, Case{"the file published again", true, 200}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        tree.publishGame(files);
        std::size_t requestsBefore = accessLog().size();

        // Closed once three quarters of the large file have been counted:
        // every byte counted has arrived and is kept.
        std::int64_t counted = 0;
        open = true;
        run({}, [&](update::Updater& updater) {
            EXPECT_TRUE(waitFor([&] {
                counted = updater.status().bytesReceived;
                return counted >= smallBytes + frameBytes * 3 / 4;
            }));
            open = false;
        });
        ASSERT_TRUE(fs::exists(partial));
        std::string kept = readText(partial);
        const auto keptBytes = static_cast<std::int64_t>(kept.size() - (kept.find('\n', kept.find('\n') + 1) + 1));
        EXPECT_LE(counted, smallBytes + keptBytes);
        EXPECT_GT(keptBytes, frameBytes / 2);

        std::int64_t arriving = frameBytes - keptBytes;
        if (c.changed) {
            tree.write("kzpnew/game/data/big.dat.kzp", republished);
            std::vector<std::string> entries = {ContentTree::entryJson("big.dat",
                                                                       base::hashBuffer(content.data(), content.size()),
                                                                       static_cast<std::int64_t>(republished.size()))};
            tree.publishGame({files.begin(), files.end() - 1}, entries);
            arriving = static_cast<std::int64_t>(republished.size());
        }

        // The next run counts what arrives, not what was kept.
        std::int64_t mostCounted = 0;
        open = true;
        Outcome result = run({}, [&](update::Updater& updater) {
            EXPECT_TRUE(waitFor([&] {
                update::StatusSnapshot now = updater.status();
                mostCounted = std::max(mostCounted, now.bytesReceived);
                return now.text == L"Done!" || (!now.downloadingGame && mostCounted > 0);
            }));
        });
        EXPECT_EQ(result.status, L"Done!");
        EXPECT_EQ(installed("big.dat"), content);
        for (const auto& file : files)
            EXPECT_TRUE(installed(localName(file.path)) == file.content) << file.path;
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_GT(mostCounted, 0);
        EXPECT_LE(mostCounted, arriving + smallBytes);

        std::vector<Logged> requests = accessLog();
        std::vector<Logged> big;
        for (std::size_t i = requestsBefore; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].protocol, "HTTP/2.0") << requests[i].path;
            if (requests[i].path == bigPath)
                big.push_back(requests[i]);
        }
        // The first run's request, and the one that went on.
        ASSERT_EQ(big.size(), 2u);
        EXPECT_EQ(std::count_if(big.begin(), big.end(),
                                [&](const Logged& r) { return r.status == c.status && r.bytes == arriving; }),
                  1);
    }
}

TEST_F(NginxHttp2, ADocumentIsHeldToItsSizeLimit) {
    const std::string manifest = "{\"files\": []}" + std::string(300000, ' ');
    tree.writeGameManifest(manifest);
    start();
    struct Case {
        const char* name;
        std::size_t limit;
        bool complete;
    };
    const Case cases[] = {
        {"exactly its size", manifest.size(), true},
        {"a byte short of it", manifest.size() - 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        net::Transfer got = downloader.fetch(baseUrl + "kzpnew/game/manifest.json", nullptr, nullptr, c.limit,
                                             net::TransferKind::Document);
        EXPECT_EQ(got.complete, c.complete);
        EXPECT_EQ(got.body.size(), c.complete ? manifest.size() : 0u);
    }
    for (const Logged& request : accessLog())
        EXPECT_EQ(request.protocol, "HTTP/2.0") << request.path;
}
