/*
 * Reads files whole and asks a program for its own path, against real files in temporary folders.
 * The path is asked for twice: in this process, and in a helper copied into a very deep folder,
 * whose printed answer comes back through a pipe.
 */
#include <filesystem>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "platform/file.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Files, ReadGivesTheWholeContent) {
    TempDir dir;
    const std::string content(3u << 20, 'x');  // more than one piece of any system call
    writeText(dir / "f.dat", content);
    base::ByteBuffer back = platform::readFile(dir / "f.dat");
    EXPECT_EQ(std::string(back.begin(), back.end()), content);
}

TEST(Files, ReadOfEmptyMissingOrFolderGivesEmptyBuffer) {
    TempDir dir;
    writeText(dir / "empty", "");
    fs::create_directories(dir / "folder");
    EXPECT_TRUE(platform::readFile(dir / "empty").empty());
    EXPECT_TRUE(platform::readFile(dir / "missing").empty());
    EXPECT_TRUE(platform::readFile(dir / "folder").empty());
}

TEST(Files, ExecutablePathIsTheRunningProgram) {
    fs::path exe = platform::executablePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "unit_tests");
    EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(Files, ExecutablePathHasNoLengthLimit) {
    TempDir dir;
    fs::path deep = dir.path();
    // Each round adds 61 characters, a separator and a 60-letter name, so the path ends between
    // 700 and 760 characters long.
    while (deep.string().size() < 700)
        deep /= std::string(60, 'd');
    fs::create_directories(deep);
    fs::copy_file(PRINT_EXE_PATH_EXE, deep / "print_exe_path");
    std::string command = (deep / "print_exe_path").string();
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[4096] = {};
    ASSERT_NE(std::fgets(line, sizeof line, pipe), nullptr);
    pclose(pipe);
    // fgets() keeps the line end, so the expected text carries one too.
    EXPECT_EQ(std::string(line), command + "\n");
}
