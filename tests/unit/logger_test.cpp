#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "base/text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

TEST(Logger, AppendsFormattedLinesAcrossRuns) {
    TempDir dir;
    std::wstring file = base::wideFromPath(dir / "Log.txt");
    writeText(dir / "Log.txt", "earlier run\n");
    {
        Logger logger(file);
        logger.log("FPS: {}", 987);
        // Another program appending meanwhile is not overwritten.
        std::FILE* other = std::fopen((dir / "Log.txt").c_str(), "a");
        std::fputs("other\n", other);
        std::fclose(other);
        logger.log("plain {} {}", "text", -1);
    }
    { Logger second(file); }
    EXPECT_EQ(readText(dir / "Log.txt"),
              "earlier run\nFPS: 987\nother\nplain text -1\nDestroying Logger...\nDestroying Logger...\n");
}

TEST(Logger, EachLineReachesTheFileBeforeLogReturns) {
    TempDir dir;
    Logger logger(base::wideFromPath(dir / "Log.txt"));
    logger.log("Destroying Updater...");
    EXPECT_EQ(readText(dir / "Log.txt"), "Destroying Updater...\n");
}

// Root may write to read-only files, so the check runs as an ordinary user.
TEST(Logger, ReadOnlyFileStaysUnchangedAndNothingFails) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);
    writeText(dir / "Log.txt", "keep\n");
    fs::permissions(dir / "Log.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        {
            Logger logger(base::wideFromPath(dir / "Log.txt"));
            logger.log("FPS: {}", 1);
        }
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readText(dir / "Log.txt"), "keep\n");
}
