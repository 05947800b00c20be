// The update engine's speed and memory on generated content, in one run:
//  - the check pass (hashing every listed file) beside `xxhsum -H3`;
//  - a full install of the small files from the local HTTPS server beside one
//    `curl` process per file;
//  - the peak memory of installing one 64 MiB file.
// Usage: update_bench [small-file-count] [large-file-count]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "net/downloader.h"
#include "support/content.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::string content(std::mt19937_64& random, std::size_t size) {
    // Half repetitive, half random: compresses like real game data, roughly.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        // The block number i / 4096 picks the kind of data: odd blocks are random, even ones
        // repeat a single byte equal to the block number modulo 251. Block 2 is thus filled with
        // 0x02 and block 252 with 0x01. The modulus keeps the factor at 250 or less, so the
        // multiplication never carries from one byte into the next.
        std::uint64_t v = (i / 4096) % 2 ? random() : 0x0101010101010101ull * (i / 4096 % 251);
        // The last piece may be shorter than 8 bytes: for a size of 4099, the step at i = 4096
        // copies only 3.
        std::memcpy(bytes.data() + i, &v, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// A memory figure of this process in KiB: "VmRSS" now, "VmHWM" at its peak.
long memoryKiB(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    // Zero also stands for a field that is not listed, or a status file that cannot be read.
    return 0;
}

// Wall time of a shell command, the start of the shell included. A failing command is only
// reported on stderr; its time is returned all the same.
double runCommand(const std::string& command) {
    auto start = Clock::now();
    int rc = std::system(command.c_str());
    if (rc != 0)
        std::fprintf(stderr, "command failed (%d): %s\n", rc, command.c_str());
    return seconds(Clock::now() - start);
}

struct Install {
    std::wstring status;
    double seconds = 0;
};

// Runs one update in the given folder and times it from the Updater's construction until
// waitForWorker returns. The clock is read before the Updater is destroyed, so its teardown is not
// counted. The flag and settings are declared ahead of the Updater and so outlive it.
Install install(const fs::path& folder, Downloader& downloader, const ContentServer& server) {
    CurrentDir cwd(folder);
    std::atomic<bool> open{true};
    UpdateSettings settings{"v-bench", server.url("kzpnew/launcher/"), server.url("kzpnew/game/"), folder / "Launcher"};
    auto start = Clock::now();
    Updater updater(Updater::Links{open, downloader, {}, settings});
    updater.waitForWorker();
    return {updater.status().text(), seconds(Clock::now() - start)};
}

}  // namespace

int main(int argc, char** argv) {
    int smallCount = argc > 1 ? std::atoi(argv[1]) : 2000;
    int largeCount = argc > 2 ? std::atoi(argv[2]) : 3;
    // The fixed seed gives the same sizes and bytes on every run with the same counts.
    std::mt19937_64 random(42);

    TempDir serverRoot, installRoot, scratch;
    ContentTree tree(serverRoot.path());
    std::vector<ContentTree::GameFile> small, large;
    std::uint64_t smallBytes = 0, largeBytes = 0;
    for (int i = 0; i < smallCount; ++i) {
        // Sizes run from 4096 to 65535 bytes.
        std::size_t size = 4096 + random() % (60 * 1024);
        // The curl loop below rebuilds these names from the index alone, so the folder rule (i %
        // 20) and the file name must stay the same in both places.
        small.push_back({"small\\" + std::to_string(i % 20) + "\\f" + std::to_string(i) + ".dat", content(random, size)});
        smallBytes += size;
    }
    for (int i = 0; i < largeCount; ++i) {
        large.push_back({"large\\l" + std::to_string(i) + ".dat", content(random, 64u << 20)});
        largeBytes += 64u << 20;
    }
    std::printf("content: %d small files (%.1f MiB), %d large files of 64 MiB\n", smallCount,
                static_cast<double>(smallBytes) / 1048576.0, largeCount);

    const TestPki& pki = TestPki::get();
    ContentServer server(serverRoot.path(), pki.server);
    ByteBuffer bundle = pki.bundle();
    // curl reads the authority as plain PEM, while the Downloader takes the compressed bundle.
    writeText(scratch / "ca.pem", pki.authority.certPem());
    tree.writeLauncherManifest("v-bench", 0, "https://unused/");
    writeText(installRoot / "Launcher", "bench");

    // 1. Full install of the small files, then the same set fetched by curl.
    tree.publishGame(small);
    {
        // A new Downloader holds no open connection or TLS session, so the install pays for its
        // own handshakes.
        Downloader downloader(bundle);
        Install fresh = install(installRoot.path(), downloader, server);
        std::printf("\ninstall of %d small files from https://localhost: %.3f s, %.2f ms per file (%ls)\n",
                    smallCount, fresh.seconds, fresh.seconds * 1000 / smallCount, fresh.status.c_str());
    }
    // At most 200 files are fetched this way, f0 to f199 by default; the comparison is per file,
    // so the two counts need not match.
    int curlCount = std::min(smallCount, 200);
    std::string script = "cd " + scratch.path().string() + " && for i in $(seq 0 " + std::to_string(curlCount - 1) +
                         "); do curl -s --cacert ca.pem -o /dev/null " + server.url("kzpnew/game/data/small/") +
                         "$((i % 20))/f$i.dat.kzp || exit 1; done";
    double curlSeconds = runCommand(script);
    std::printf("one curl process per file (%d files): %.2f ms per file\n", curlCount, curlSeconds * 1000 / curlCount);

    // 2. Check pass over small and large files beside xxhsum -H3.
    std::vector<fs::path> files;
    for (const auto& f : small)
        files.push_back(serverRoot.path() / "check" / f.path);
    for (const auto& f : large)
        files.push_back(serverRoot.path() / "check" / f.path);
    // Small files come first in the list, then large ones: with 2000 small files, index 2001 is
    // large[1]. The backslashes become slashes, since Linux would otherwise take them as part of a
    // single file name.
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string p = files[i].string();
        for (char& c : p)
            if (c == '\\')
                c = '/';
        files[i] = p;
        writeText(files[i], i < small.size() ? small[i].content : large[i - small.size()].content);
    }
    std::string list = (scratch / "files.txt").string();
    {
        // The inner scope closes the list, and so flushes it, before xargs reads it.
        std::ofstream out(list);
        for (const auto& f : files)
            out << f.string() << "\n";
    }
    double totalMiB = static_cast<double>(smallBytes + largeBytes) / 1048576.0;
    double bestOurs = 1e9, bestXxhsum = 1e9;
    for (int round = 0; round < 3; ++round) {  // the first round also warms the page cache
        bestXxhsum = std::min(bestXxhsum, runCommand("xargs -a " + list + " xxhsum -H3 > /dev/null"));
        auto start = Clock::now();
        // The sum is tested after the timing so that the hashes count as used and the compiler
        // cannot drop the work.
        std::uint64_t sum = 0;
        for (const auto& f : files)
            sum += hashFile(f).value_or(0);
        bestOurs = std::min(bestOurs, seconds(Clock::now() - start));
        if (sum == 42)
            std::printf("!");
    }
    std::printf("\ncheck pass over %.0f MiB in %zu files (best of 3):\n", totalMiB, files.size());
    std::printf("  ours        %.3f s  %.0f MiB/s\n", bestOurs, totalMiB / bestOurs);
    std::printf("  xxhsum -H3  %.3f s  %.0f MiB/s\n", bestXxhsum, totalMiB / bestXxhsum);
    // Both passes cover the same bytes, so the throughput ratio is the inverse ratio of times: 0.5
    // s for xxhsum against 0.4 s here gives 1.25.
    std::printf("  ratio (ours / xxhsum throughput): %.2f\n", bestXxhsum / bestOurs);

    // 3. Peak memory of installing one 64 MiB file, in a fresh process.
    if (!large.empty()) {
        tree.publishGame({large.front()});
        // Output still buffered at the fork would be copied into the child and printed twice.
        std::fflush(stdout);
        pid_t child = fork();
        if (child == 0) {
            TempDir folder;
            writeText(folder / "Launcher", "bench");
            Downloader downloader(bundle);
            // Taken once the Downloader exists, so that its trust anchors and library setup count
            // towards the starting figure and not the install.
            long before = memoryKiB("VmRSS");
            Install one = install(folder.path(), downloader, server);
            long peak = memoryKiB("VmHWM");
            std::printf("\ninstall of one 64 MiB file: %.3f s; peak memory %.1f MiB above the %.1f MiB before (%ls)\n",
                        one.seconds, static_cast<double>(peak - before) / 1024.0, static_cast<double>(before) / 1024.0, one.status.c_str());
            // _exit flushes no stdio buffers, hence the flush by hand. It also runs no
            // destructors, so the child does not tear down its copies of the parent's server and
            // temporary folders.
            std::fflush(stdout);
            _exit(0);
        }
        int status = 0;
        // The parent waits here because the server and its content must last until the child has
        // finished installing.
        waitpid(child, &status, 0);
    }
    return 0;
}
