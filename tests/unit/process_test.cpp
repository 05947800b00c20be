#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Waits for the started program to report; it runs on its own.
std::string waitForRecord(const fs::path& file) {
    // Gives up after 500 waits of 10 ms, about 5 seconds, so a program that never reports fails
    // the test instead of hanging it.
    for (int i = 0; i < 500 && !fs::exists(file); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return readText(file);
}

}  // namespace

TEST(Process, PlanQuotesTheAbsolutePathAndPicksTheWorkingFolder) {
    TempDir dir;
    fs::create_directories(dir / "DataNew");
    CurrentDir cwd(dir.path());
    const fs::path root = fs::current_path();

    struct Case {
        fs::path exe;
        std::wstring args;
        std::wstring line;
        std::optional<fs::path> folder;
    };
    const Case cases[] = {
        {"DataNew/VelLauncher.exe", L"-a b", L"\"" + (root / "DataNew/VelLauncher.exe").wstring() + L"\" -a b",
         fs::path("DataNew")},
        {"launcher", L"", L"\"" + (root / "launcher").wstring() + L"\" ", std::nullopt},
        {root / "launcher", L"x", L"\"" + (root / "launcher").wstring() + L"\" x", std::nullopt},
        {"DataNew/../DataNew/game", L"", L"\"" + (root / "DataNew/../DataNew/game").wstring() + L"\" ",
         fs::path("DataNew")},
        {"/usr/bin/env", L"", L"\"/usr/bin/env\" ", fs::relative("/usr/bin", root)},
    };
    for (const auto& c : cases) {
        ProcessPlan plan = planProcess(c.exe, c.args);
        EXPECT_EQ(plan.commandLine, c.line) << c.exe;
        EXPECT_EQ(plan.workingFolder, c.folder) << c.exe;
    }
}

TEST(Process, StartsWithArgumentsInTheExecutablesFolder) {
    TempDir dir;
    fs::create_directories(dir / "DataNew");
    fs::copy_file(RECORD_ARGS_EXE, dir / "DataNew" / "VelLauncher.exe");
    fs::path record = dir / "record.txt";
    // Set before the start, because the new program gets its environment from this one.
    setenv("RECORD_ARGS_OUT", record.c_str(), 1);
    CurrentDir cwd(dir.path());

    // Quotes group words and a backslash keeps a quote as text, so this line gives three
    // arguments: --server, then eu one, then x"y.
    ASSERT_TRUE(startProcess("DataNew/VelLauncher.exe", L"--server \"eu one\" x\\\"y"));
    std::string expected = fs::canonical(dir / "DataNew").string() + "\n" +
                           (fs::current_path() / "DataNew/VelLauncher.exe").string() + "\n" +
                           "--server\neu one\nx\"y\n";
    EXPECT_EQ(waitForRecord(record), expected);
}

TEST(Process, StartsWithoutArgumentsInOurFolder) {
    TempDir dir;
    fs::copy_file(RECORD_ARGS_EXE, dir / "Launcher");
    fs::path record = dir / "record.txt";
    setenv("RECORD_ARGS_OUT", record.c_str(), 1);
    CurrentDir cwd(dir.path());

    ASSERT_TRUE(startProcess("Launcher", L""));
    EXPECT_EQ(waitForRecord(record),
              fs::current_path().string() + "\n" + (fs::current_path() / "Launcher").string() + "\n");
}

TEST(Process, MissingProgramShowsTheSystemsErrorText) {
    TempDir dir;
    CurrentDir cwd(dir.path());
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    bool started = startProcess("DataNew/VelLauncher.exe", L"");
    // Both captures end before the first check, so that a failure message is printed and not
    // swallowed.
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(started);
    EXPECT_EQ(err, "Error: No such file or directory\n");
    EXPECT_EQ(out, "");
}
