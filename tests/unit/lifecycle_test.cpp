#include <filesystem>

#include <gtest/gtest.h>

#include "app/lifecycle.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Lifecycle, ToolModeIsAnExactCaseSensitiveSubstring) {
    struct Case {
        const wchar_t* line;
        bool tool;
    };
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
            EXPECT_EQ(readText(dir / "DataNew" / "other.dat"), "x") << c.name;
        }
    }
}
