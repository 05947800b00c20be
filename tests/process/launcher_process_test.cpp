// The real launcher program, started as a process in a scratch folder.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/config.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts the launcher executable with fork and exec, follows it through its log and its exit
// status, and ends the long-running ones with signals. Each test gives its launchers temporary
// folders of their own and waits for a frame-rate line in the log before it signals a child or
// starts a rival, so that start-up is over by then. waitFor also reaps the child, so a pid gives
// its status once. The constant here is the tail that an orderly shutdown must leave in the log,
// in exactly this order.
const std::string destructionLines =
    "Destroying Updater...\nDestroying Renderer...\nDestroying Downloader...\nDestroying Window...\n"
    "Destroying Logger...\n";

struct Launched {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

// Returns as soon as the child exists, without waiting for the exec: a failed chdir or exec shows
// up later as exit status 100 or 101. The capture paths are built before the fork, so parent and
// child name the same files.
Launched launch(const fs::path& exe, const fs::path& cwd, const std::vector<std::string>& args = {}) {
    Launched child{-1, cwd / ".stdout", cwd / ".stderr"};
    pid_t pid = fork();
    if (pid == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the test process, which exit
        // would run and flush a second time.
        if (chdir(cwd.c_str()) != 0)
            _exit(100);
        int out = open(child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = open(child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Descriptors made by dup2 stay open across execv, so the launcher's own output lands in
        // the two files.
        dup2(out, 1);
        dup2(err, 2);
        std::vector<std::string> all{exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers reach into the strings of all, which must not grow or move after this loop.
        for (auto& a : all)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(101);
    }
    child.pid = pid;
    return child;
}

// The exit status once the process has ended, or nothing after the timeout.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // WNOHANG gives 0 while the child still runs and its pid once it has ended. The raw status
        // is handed back, to be read with WIFEXITED and WIFSIGNALED.
        if (waitpid(pid, &status, WNOHANG) == pid)
            return status;
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

// A running launcher logs its first frame-rate line after one second.
bool waitForFpsLine(const fs::path& log, std::chrono::milliseconds timeout = 20s) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readText(log).find("FPS: ") != std::string::npos)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// The length is compared first: the subtraction is unsigned and would wrap for a text shorter than
// the tail.
bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

TEST(LauncherProcess, TerminationRequestShutsDownInOrderWithExitCodeZero) {
    TempDir dir;
    // Text from before the start must still open the log afterwards, so the launcher has to
    // append.
    writeText(dir / "Log.txt", "previous run\n");
    Launched launcher = launch(LAUNCHER_EXE, dir.path());
    ASSERT_TRUE(waitForFpsLine(dir / "Log.txt"));
    kill(launcher.pid, SIGTERM);
    auto status = waitFor(launcher.pid);
    ASSERT_TRUE(status.has_value());
    // An unhandled SIGTERM would end the process as signalled, so a plain exit shows that the
    // launcher caught it and shut down by itself.
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    std::string log = readText(dir / "Log.txt");
    EXPECT_EQ(log.rfind("previous run\n", 0), 0u) << log;
    EXPECT_NE(log.find("\nFPS: "), std::string::npos) << log;
    EXPECT_NE(log.find("\nStatus: Checking for launcher updates...\n"), std::string::npos) << log;
    EXPECT_TRUE(endsWith(log, destructionLines)) << log;
    EXPECT_EQ(readText(launcher.err), "");
}

TEST(LauncherProcess, ToolModePublishesAndTouchesNoLogNorRunningLauncher) {
    TempDir dir;
    fs::create_directories(dir / "bin");
    fs::create_directories(dir / "work");
    // A copy, because tool mode writes the published file below the executable's folder while the
    // manifest goes below the working folder, and because the copy is altered further down.
    fs::copy_file(LAUNCHER_EXE, dir / "bin" / "launcher");
    Launched running = launch(dir / "bin" / "launcher", dir / "bin");
    ASSERT_TRUE(waitForFpsLine(dir / "bin" / "Log.txt"));
    std::string runningLog = readText(dir / "bin" / "Log.txt");

    // The argument only contains the option's text and still has to select tool mode; the later
    // run passes it exactly.
    Launched tool = launch(dir / "bin" / "launcher", dir / "work", {"x--create-updates"});
    auto status = waitFor(tool.pid);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);

    std::string published = std::string("launcher_") + base::launcherVersion;
    EXPECT_EQ(readText(tool.out), "Success: " + published + " successfully created.\n");
    EXPECT_EQ(readText(dir / "bin/output/launcher" / published), readText(dir / "bin" / "launcher"));
    EXPECT_NE(readText(dir / "work/output/launcher/manifest.json").find(std::string(base::launcherBaseUrl) + published),
              std::string::npos);
    EXPECT_FALSE(fs::exists(dir / "work" / "Log.txt"));
    EXPECT_FALSE(fs::exists(dir / "bin/output/launcher/manifest.json"));

    // The running launcher was left alone, and its log saw nothing of the tool.
    EXPECT_FALSE(waitFor(running.pid, 100ms).has_value());
    kill(running.pid, SIGTERM);
    ASSERT_TRUE(waitFor(running.pid).has_value());
    EXPECT_EQ(readText(dir / "bin" / "Log.txt").rfind(runningLog, 0), 0u);

    // Another build under the same version: the published copy stays, the
    // tool says why and ends with status 1.
    std::string manifest = readText(dir / "work/output/launcher/manifest.json");
    // Appended bytes change the content but leave the program runnable. The running launcher was
    // ended first, since Linux refuses to open a running executable for writing.
    std::ofstream(dir / "bin" / "launcher", std::ios::binary | std::ios::app) << "another build";
    Launched again = launch(dir / "bin" / "launcher", dir / "work", {"--create-update"});
    status = waitFor(again.pid);
    ASSERT_TRUE(status && WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 1);
    EXPECT_EQ(readText(again.out), "");
    EXPECT_EQ(readText(again.err).rfind("Error: ", 0), 0u) << readText(again.err);
    EXPECT_NE(readText(again.err).find("Raise the version"), std::string::npos);
    EXPECT_EQ(readText(dir / "work/output/launcher/manifest.json"), manifest);
}

TEST(LauncherProcess, ASecondLauncherEndsTheFirst) {
    TempDir first;
    TempDir second;
    Launched a = launch(LAUNCHER_EXE, first.path());
    ASSERT_TRUE(waitForFpsLine(first / "Log.txt"));

    Launched b = launch(LAUNCHER_EXE, second.path());
    auto statusA = waitFor(a.pid);
    ASSERT_TRUE(statusA.has_value()) << "the first launcher is still running";
    EXPECT_TRUE(WIFSIGNALED(*statusA));
    // Terminated from outside: its frame-rate lines stay, no destruction lines.
    std::string logA = readText(first / "Log.txt");
    EXPECT_NE(logA.find("FPS: "), std::string::npos);
    EXPECT_EQ(logA.find("Destroying"), std::string::npos);

    ASSERT_TRUE(waitForFpsLine(second / "Log.txt"));
    // SIGINT has to lead to the same orderly shutdown as SIGTERM does in the first test.
    kill(b.pid, SIGINT);
    auto statusB = waitFor(b.pid);
    ASSERT_TRUE(statusB && WIFEXITED(*statusB));
    EXPECT_TRUE(endsWith(readText(second / "Log.txt"), destructionLines));
}
