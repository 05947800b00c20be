#include <filesystem>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Files, WriteCreatesMissingParentsAndReplacesWholeContent) {
    TempDir dir;
    fs::path file = dir / "a" / "b" / "f.dat";
    const std::string first = "first content, longer";
    ASSERT_TRUE(writeFile(file, first.data(), first.size()));
    EXPECT_EQ(readText(file), first);

    const std::string second = "short";
    ASSERT_TRUE(writeFile(file, second.data(), second.size()));
    EXPECT_EQ(readText(file), second);
    ByteBuffer back = readFile(file);
    EXPECT_EQ(std::string(back.begin(), back.end()), second);
}

TEST(Files, ReadOfEmptyMissingOrFolderGivesEmptyBuffer) {
    TempDir dir;
    writeText(dir / "empty", "");
    fs::create_directories(dir / "folder");
    EXPECT_TRUE(readFile(dir / "empty").empty());
    EXPECT_TRUE(readFile(dir / "missing").empty());
    EXPECT_TRUE(readFile(dir / "folder").empty());
}

TEST(Files, WriteIntoAFileAsFolderFails) {
    TempDir dir;
    writeText(dir / "blocker", "x");
    EXPECT_FALSE(writeFile(dir / "blocker" / "f.dat", "y", 1));
    EXPECT_EQ(readText(dir / "blocker"), "x");
}

TEST(Files, ExecutablePathIsTheRunningProgram) {
    fs::path exe = executablePath();
    EXPECT_TRUE(exe.is_absolute());
    EXPECT_EQ(exe.filename(), "unit_tests");
    EXPECT_TRUE(fs::is_regular_file(exe));
}

TEST(Files, ExecutablePathHasNoLengthLimit) {
    TempDir dir;
    fs::path deep = dir.path();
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
    EXPECT_EQ(std::string(line), command + "\n");
}
