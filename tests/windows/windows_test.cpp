// What only Windows can show: UTF-16 wide strings, backslash paths with drive
// letters, CreateProcessW command lines, text-mode line ends, MoveFileExW.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/files.h"
#include "app/logger.h"
#include "app/process.h"
#include "app/text.h"
#include "platform/os.h"
#include "support/temp_dir.h"
#include "update/manifest.h"

namespace fs = std::filesystem;

TEST(Windows, WideStringsAreUtf16) {
    static_assert(sizeof(wchar_t) == 2);
    std::wstring pair = toWide("\xF0\x9F\x98\x80");  // one code point, two units
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0], 0xD83D);
    EXPECT_EQ(pair[1], 0xDE00);
    EXPECT_EQ(toUtf8(pair), "\xF0\x9F\x98\x80");
}

TEST(Windows, PathsUseBackslashesAndDriveLetters) {
    EXPECT_EQ(installedPath(L"maps\\harbor.dat").wstring(), L"DataNew\\maps\\harbor.dat");
    EXPECT_EQ(gameFileUrl("https://h.test/g/", L"maps\\harbor.dat"), "https://h.test/g/data/maps/harbor.dat.kzp");
    fs::path exe = executablePath();
    EXPECT_TRUE(exe.has_root_name());  // a drive letter
    EXPECT_EQ(exe.filename(), "unit_tests_win.exe");
    EXPECT_FALSE(isSafeEntryPath(L"C:\\x.dat"));
    EXPECT_FALSE(isSafeEntryPath(L"\\\\server\\share\\x.dat"));
}

TEST(Windows, ProcessGetsTheExactCommandLineAndWorkingFolder) {
    TempDir dir;
    fs::create_directories(dir / "DataNew");
    fs::copy_file(RECORD_ARGS_EXE, dir / "DataNew" / "VelLauncher.exe");
    fs::path record = dir / "record.txt";
    _wputenv_s(L"RECORD_ARGS_OUT", record.wstring().c_str());
    CurrentDir cwd(dir.path());
    ProcessPlan plan = planProcess(L"DataNew\\VelLauncher.exe", L"--server \"eu one\"");
    EXPECT_EQ(plan.commandLine, L"\"" + (fs::current_path() / L"DataNew\\VelLauncher.exe").wstring() + L"\" --server \"eu one\"");
    ASSERT_TRUE(plan.workingFolder.has_value());
    EXPECT_EQ(plan.workingFolder->wstring(), L"DataNew");

    ASSERT_TRUE(startProcess(L"DataNew\\VelLauncher.exe", L"--server \"eu one\""));
    for (int i = 0; i < 500 && !fs::exists(record); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::string text = readText(record);
    EXPECT_NE(text.find("DataNew\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n--server\neu one\n"), std::string::npos) << text;
}

TEST(Windows, LogLinesEndWithCarriageReturnAndLineFeed) {
    TempDir dir;
    {
        Logger logger((dir / "Log.txt").wstring());
        logger.log("FPS: {}", 7);
    }
    EXPECT_EQ(readText(dir / "Log.txt"), "FPS: 7\r\nDestroying Logger...\r\n");
}

TEST(Windows, ReplaceFileSwapsWholeContent) {
    TempDir dir;
    writeText(dir / "a.dat", "old content");
    ASSERT_TRUE(platform::replaceFile(dir / "a.dat", "new", 3, true, false));
    EXPECT_EQ(readText(dir / "a.dat"), "new");
    EXPECT_FALSE(fs::exists(dir / "a.dat.kzpart"));
    fs::create_directories(dir / "folder.dat" / "inside");
    EXPECT_FALSE(platform::replaceFile(dir / "folder.dat", "x", 1, false, false));
    EXPECT_FALSE(fs::exists(dir / "folder.dat.kzpart"));
}
