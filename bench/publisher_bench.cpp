// The publisher against the obvious script: `zstd -3 -q` once per file, one
// process after the other, over the same tree of 2,002 files, two of them
// large enough that the publisher also cuts them into chunks (which the
// script does not do); then an unchanged re-publish against the first
// publish. Targets: at least 1.6 times
// the script's throughput on two threads, and a re-publish within 10 % of the
// first. Run by hand on a quiet machine:
//   publisher_bench [WORK_FOLDER]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "content/chunk_list.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int fileCount = 2000;
constexpr int largeCount = 2;
constexpr std::size_t largeSize = std::size_t{40} << 20;
static_assert(largeSize >= content::chunkedFrom);

// Game-like content: mostly text and tables that compress, with stretches of
// already-compressed bytes that do not.
std::string content(std::size_t size, std::mt19937& random) {
    static const char* words[] = {"harbor", "kestrel", "lantern", "quay",   "north", "tide", "ember", "vale",
                                  "0.125",  "1024",    "true",    "sprite", "mesh",  "\n",   "\t",    "="};
    std::string bytes;
    bytes.reserve(size + 64);
    while (bytes.size() < size) {
        if (random() % 8 == 0) {
            for (int i = 0; i < 256; ++i)
                bytes += static_cast<char>(random());
        } else {
            for (int i = 0; i < 32; ++i)
                bytes += std::string(words[random() % 16]) + " ";
        }
    }
    bytes.resize(size);
    return bytes;
}

// 1,600 small files (2-32 KB), 360 middling (32-512 KB), 40 large (1-4 MB),
// and two archives of 40 MiB, above the size from which files are chunked.
std::uint64_t makeTree(const fs::path& root) {
    std::mt19937 random(20261214);
    std::uint64_t total = 0;
    for (int i = 0; i < fileCount; ++i) {
        std::size_t low = i < 1600 ? 2 << 10 : i < 1960 ? 32 << 10 : 1 << 20;
        std::size_t high = i < 1600 ? 32 << 10 : i < 1960 ? 512 << 10 : 4 << 20;
        std::size_t size = low + random() % (high - low);
        fs::path file = root / ("folder" + std::to_string(i % 40)) / ("file" + std::to_string(i) + ".dat");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content(size, random);
        total += size;
    }
    for (int i = 0; i < largeCount; ++i) {
        fs::path file = root / "archives" / ("pack" + std::to_string(i) + ".pak");
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content(largeSize, random);
        total += largeSize;
    }
    return total;
}

// Wall time of one run of the program, in seconds; exits on failure.
double run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t child = 0;
    int status = -1;
    if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(child, &status, 0);
    auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", arguments[0].c_str());
        std::exit(2);
    }
    return std::chrono::duration<double>(end - start).count();
}

double zstdPerFile(const fs::path& source, const fs::path& out) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(source))
        if (entry.is_regular_file())
            files.push_back(entry.path());
    double seconds = 0;
    for (const fs::path& file : files) {
        fs::path target = out / fs::relative(file, source);
        target += ".kzp";
        fs::create_directories(target.parent_path());
        seconds += run({ZSTD_PROGRAM, "-3", "-q", "-f", file.string(), "-o", target.string()});
    }
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "publisher-bench";
    fs::remove_all(work);
    fs::path source = work / "source";
    std::uint64_t bytes = makeTree(source);
    double megabytes = static_cast<double>(bytes) / 1e6;
    std::printf("tree: %d files, %.1f MB\n", fileCount + largeCount, megabytes);

    // Best of two for each, the machine being shared.
    double script = 1e9;
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work / "zstd");
        script = std::min(script, zstdPerFile(source, work / "zstd"));
    }
    double first = 1e9;
    double again = 1e9;
    for (int round = 0; round < 2; ++round) {
        fs::remove_all(work / "out");
        std::vector<std::string> publish = {PUBLISHER_EXE, "game", source.string(), (work / "out").string(),
                                            "--level",     "3",    "--threads",     "2"};
        first = std::min(first, run(publish));
        again = std::min(again, run(publish));
    }

    double ratio = script / first;
    double share = again / first;
    std::printf("zstd -3 -q once per file: %.2f s, %.1f MB/s\n", script, megabytes / script);
    std::printf("publisher --level 3 --threads 2: %.2f s, %.1f MB/s: %.2fx (target at least 1.6x) %s\n", first,
                megabytes / first, ratio, ratio >= 1.6 ? "PASS" : "FAIL");
    std::printf("unchanged re-publish: %.3f s, %.1f %% of the first (target at most 10 %%) %s\n", again, share * 100,
                share <= 0.10 ? "PASS" : "FAIL");
    fs::remove_all(work);
    return ratio >= 1.6 && share <= 0.10 ? 0 : 1;
}
