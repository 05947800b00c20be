/*
 * Covers the decisions taken from the command line and the folder layout at start: whether to run
 * as a tool, whether to repair, what text is handed on to the game, and whether an old Data folder
 * becomes DataNew. The command-line checks are plain functions of the text, while the migration
 * works on the current directory and so runs in a temporary one.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Lifecycle, ToolModeIsAnExactCaseSensitiveSubstring) {
    struct Case {
        const wchar_t* line;
        bool tool;
    };
    // The whole line is searched, program path included, so a folder named --create-update or a
    // longer word around it is enough. Repair, tested below, goes by whole arguments instead.
    const Case cases[] = {
        {L"\"C:\\Games\\Launcher.exe\" --create-update", true},
        {L"\"C:\\Games\\Launcher.exe\" --create-updates", true},
        {L"\"C:\\Games\\Launcher.exe\" x--create-update", true},
        {L"\"C:\\--create-update\\Launcher.exe\"", true},
        {L"\"C:\\Games\\Launcher.exe\" --Create-Update", false},
        {L"\"C:\\Games\\Launcher.exe\" --create_update", false},
        {L"\"C:\\Games\\Launcher.exe\"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isToolMode(c.line), c.tool) << testing::PrintToString(std::wstring(c.line));
}

TEST(Lifecycle, MigratesTheOldLayoutOnlyWithItsMarkerAndNoNewFolder) {
    struct Case {
        const char* name;
        bool marker;
        bool dataNew;
        bool expectData;
        bool expectDataNewHasMarker;
    };
    // GameAssembly.dll in Data is the marker. Without it, or with DataNew already there, Data
    // stays where it is and nothing is merged.
    const Case cases[] = {
        {"old layout", true, false, false, true},
        {"Data without marker", false, false, true, false},
        {"both folders", true, true, true, false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        writeText(dir / "Data" / "other.dat", "x");
        if (c.marker)
            writeText(dir / "Data" / "GameAssembly.dll", "dll");
        if (c.dataNew)
            fs::create_directories(dir / "DataNew");
        // Present in every row, so its absence afterwards can only come from the migration.
        writeText(dir / "InstallState.bin", "state");
        {
            CurrentDir cwd(dir.path());
            migrateLayout();
        }
        EXPECT_EQ(fs::exists(dir / "Data"), c.expectData) << c.name;
        EXPECT_EQ(fs::exists(dir / "DataNew" / "GameAssembly.dll"), c.expectDataNewHasMarker) << c.name;
        // A moved install is read whole at the next start: nothing vouches for it.
        EXPECT_EQ(fs::exists(dir / "InstallState.bin"), !c.expectDataNewHasMarker) << c.name;
        if (c.expectDataNewHasMarker) {
            // Files other than the marker move along with it.
            EXPECT_EQ(readText(dir / "DataNew" / "other.dat"), "x") << c.name;
        }
    }
}

TEST(Lifecycle, RepairIsAnArgumentOfItsOwnAndNeverReachesTheGame) {
    struct Case {
        const wchar_t* line;
        bool repair;
        std::vector<std::wstring> game;  // the arguments the starter sees
    };
    // Quotes around the flag alone change nothing, but inside a longer quoted argument it is only
    // text. Unlike the tool switch, a longer word such as --repairs does not count and goes on to
    // the game.
    const Case cases[] = {
        {L"\"C:\\Games\\Launcher.exe\" --repair", true, {}},
        {L"\"C:\\Games\\Launcher.exe\" --server \"eu one\" --repair", true, {L"--server", L"eu one"}},
        {L"\"C:\\Games\\Launcher.exe\" --repair -x", true, {L"-x"}},
        {L"\"C:\\Games\\Launcher.exe\" \"--repair\"", true, {}},
        {L"\"C:\\Games\\Launcher.exe\" --server  \"eu one\"", false, {L"--server", L"eu one"}},
        {L"\"C:\\Games\\Launcher.exe\" --Repair", false, {L"--Repair"}},
        {L"\"C:\\Games\\Launcher.exe\" --repairs", false, {L"--repairs"}},
        {L"\"C:\\Games\\Launcher.exe\" \"a --repair\"", false, {L"a --repair"}},
        {L"\"C:\\--repair\\Launcher.exe\"", false, {}},  // the program's own name is no argument
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.line)));
        EXPECT_EQ(asksRepair(c.line), c.repair);
        const std::wstring game = gameArguments(c.line);
        // The splitter takes the first word for the program, so a name is put in front and its
        // entry dropped again. Otherwise the first real argument would be lost.
        std::vector<std::wstring> seen = base::splitCommandLine(L"VelLauncher.exe " + game);
        seen.erase(seen.begin());
        EXPECT_EQ(seen, c.game);
        if (!c.repair) {  // without the flag, the text passes unchanged
            // The row with two spaces after --server shows this: text put together again from
            // split arguments would have only one.
            EXPECT_EQ(game, base::argumentsOf(c.line));
        }
    }
}
