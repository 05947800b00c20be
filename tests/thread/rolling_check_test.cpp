// Rolling verification on its own: the installed files read again, oldest
// read first, against the install state's records.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"
#include "content/manifest.h"
#include "support/temp_dir.h"
#include "update/game/install_state.h"
#include "update/game/rolling_check.h"

namespace fs = std::filesystem;
using update::InstallRecord;
using update::InstallState;
using update::RollingEnd;

namespace {

// Every test works in its own temporary folder through relative paths, DataNew for the files and
// InstallState.bin for the records. The order of the members matters: cwd is built from install,
// and being declared after it, is destroyed before it.
struct RollingCheck : testing::Test {
    TempDir install;
    CurrentDir cwd{install.path()};
    const fs::path stateFile = "InstallState.bin";
    std::vector<std::string> lines;

    // Records and lookups both take their key from here. The key is made from the listed form of
    // the path, so a test may write a path plainly and still find the record that installAll
    // saved.
    static base::Hash128 keyOf(const std::string& path) {
        return InstallState::keyOf(content::listedForm(base::toWide(path)));
    }

    // Installs each file with a record of its content, last read at the
    // given times (all long before any round starts), and saves the state.
    void installAll(const std::vector<std::pair<std::string, std::string>>& files) {
        InstallState state(stateFile);
        // The n-th file gets the time 10 * n, so the order of the list is the order of reading,
        // and a time that a test finds unchanged (20, 30, 40) also tells which file it belongs to.
        std::int64_t lastRead = 10;
        for (const auto& [path, text] : files) {
            // Through a u8string, the path's bytes are read as UTF-8 rather than in the platform's
            // own narrow encoding.
            fs::path local = fs::path("DataNew") / fs::path(std::u8string(path.begin(), path.end()));
            fs::create_directories(local.parent_path());
            writeText(local, text);
            InstallRecord record;
            record.key = keyOf(path);
            record.listedHash = base::hashBuffer(text.data(), text.size());
            record.size = text.size();
            record.recorded = lastRead;
            record.lastRead = lastRead;
            lastRead += 10;
            state.record(record);
        }
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(state.save());
    }
    // Reads the file on disk again, so that a test sees what verifyRolling saved and not just what
    // it changed in memory.
    InstallState loaded() const {
        InstallState state(stateFile);
        state.load();
        return state;
    }
    RollingEnd verify(InstallState& state, std::int64_t roundStart, const std::function<bool()>& giveWay) {
        return update::verifyRolling(state, roundStart, giveWay,
                                     [this](const std::string& line) { lines.push_back(line); });
    }
    // No record gives -1, which stays apart from the 0 expected of a file found changed.
    std::int64_t lastReadOf(const InstallState& state, const std::string& path) const {
        const InstallRecord* record = state.find(keyOf(path));
        return record ? record->lastRead : -1;
    }
};

const std::string threePieces = std::string(3u << 20, 'x') + "end";  // four pieces of 1 MiB, the last short

}  // namespace

TEST_F(RollingCheck, EveryFileIsReadOnceARoundAndTheStateRemembersIt) {
    installAll({{"a.dat", "alpha"}, {"maps/b.dat", "beta"}, {"maps/deep/c.dat", threePieces}, {"empty", ""}});
    InstallState state = loaded();
    // Taken after installAll, whose times of 10 to 40 lie long before it. A file read in this
    // round has a time no earlier than this, hence EXPECT_GE below: two readings of a clock may be
    // equal.
    const std::int64_t roundStart = InstallState::nanosecondsNow();
    RollingEnd end = verify(state, roundStart, [] { return false; });
    EXPECT_EQ(end.why, RollingEnd::Why::Round);
    EXPECT_EQ(end.reread, 4u);
    // The empty file counts among the four reread but adds no bytes.
    EXPECT_EQ(end.bytes, 5u + 4u + threePieces.size());
    InstallState saved = loaded();
    ASSERT_TRUE(saved.vouches());
    for (const char* path : {"a.dat", "maps/b.dat", "maps/deep/c.dat", "empty"})
        EXPECT_GE(lastReadOf(saved, path), roundStart) << path;

    // The same round again: nothing left to read.
    EXPECT_EQ(verify(state, roundStart, [] { return false; }).reread, 0u);
}

TEST_F(RollingCheck, AFileThatIsNotAsRecordedEndsItAndIsLeftToTheNextCheck) {
    struct Case {
        const char* what;
        std::function<void()> change;
        std::string said;
    };
    const fs::path target = fs::path("DataNew") / "maps" / "b.dat";
    const Case cases[] = {
        {"the same size, other bytes, its times put back",
         [&] {
             // The size stays at 4 bytes and the write time is put back, so only the content
             // itself can give the change away.
             const fs::file_time_type before = fs::last_write_time(target);
             writeText(target, "BETA");
             fs::last_write_time(target, before);
         },
         "Rolling verification: DataNew/maps/b.dat is not as installed; repairing"},
        {"gone", [&] { fs::remove(target); }, "Rolling verification: a listed file is gone; repairing"},
        {"a folder in its place",
         [&] {
             // The file has to go first, since no folder can be made under a path that is still a
             // file.
             fs::remove(target);
             fs::create_directories(target / "inside");
         },
         "Rolling verification: a listed file is gone; repairing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what the case before left in place of b.dat; installAll then writes the files and
        // their records anew.
        fs::remove_all("DataNew");
        installAll({{"a.dat", "alpha"}, {"maps/b.dat", "beta"}, {"c.dat", "gamma"}});
        c.change();
        InstallState state = loaded();
        const std::int64_t roundStart = InstallState::nanosecondsNow();
        RollingEnd end = verify(state, roundStart, [] { return false; });
        EXPECT_EQ(end.why, RollingEnd::Why::Changed);
        EXPECT_EQ(end.reread, 1u);  // a.dat, read longest ago, came first
        // Ending early still saves the state. Loaded again, it shows a file read whole, the one
        // that ended the round, and one never reached, which keeps its 30.
        InstallState saved = loaded();
        ASSERT_TRUE(saved.vouches());
        EXPECT_GE(lastReadOf(saved, "a.dat"), roundStart);
        EXPECT_EQ(lastReadOf(saved, "maps/b.dat"), 0);  // never read whole: the next check reads it, whatever its stamp
        EXPECT_EQ(lastReadOf(saved, "c.dat"), 30);
        // An ASSERT, because back() on an empty vector is undefined. The lines of earlier cases
        // stay in the vector, so only the last one is compared.
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), c.said);
    }
}

TEST_F(RollingCheck, ItGivesWayBetweenTwoPiecesAndTheNextStartGoesOnFromThere) {
    installAll({{"a.dat", "alpha"}, {"b.dat", threePieces}, {"c.dat", "gamma"}, {"d.dat", "delta"}});
    InstallState state = loaded();
    const std::int64_t roundStart = InstallState::nanosecondsNow();
    // Play is pressed once a.dat has been read and one piece of b.dat.
    int asksSinceA = 0;
    RollingEnd end = verify(state, roundStart, [&] {
        // This looks at the same state object that verify is updating, so a.dat's new time shows
        // here as soon as it is noted. The count then runs 1, 2, 3, and only 3 > 2 stops the
        // reading.
        if (lastReadOf(state, "a.dat") >= roundStart)
            ++asksSinceA;
        return asksSinceA > 2;  // the ask before b.dat, before its first piece, then before its second
    });
    EXPECT_EQ(end.why, RollingEnd::Why::GaveWay);
    // The piece read of b.dat does not make it a file reread.
    EXPECT_EQ(end.reread, 1u);
    {
        InstallState saved = loaded();
        EXPECT_GE(lastReadOf(saved, "a.dat"), roundStart);
        EXPECT_EQ(lastReadOf(saved, "b.dat"), 20);  // not read to its end: not noted
        EXPECT_EQ(lastReadOf(saved, "c.dat"), 30);
    }

    // The next start: b.dat, now read longest ago, comes first.
    InstallState next = loaded();
    const std::int64_t nextRound = InstallState::nanosecondsNow();
    // Gives way as soon as b.dat is noted, so exactly one file is read. a.dat has by far the
    // newest time by now, which leaves b.dat at 20 ahead of c.dat at 30 and d.dat at 40.
    end = verify(next, nextRound, [&] { return lastReadOf(next, "b.dat") >= nextRound; });
    EXPECT_EQ(end.why, RollingEnd::Why::GaveWay);
    EXPECT_EQ(end.reread, 1u);
    InstallState saved = loaded();
    EXPECT_GE(lastReadOf(saved, "b.dat"), nextRound);
    EXPECT_EQ(lastReadOf(saved, "c.dat"), 30);
    EXPECT_EQ(lastReadOf(saved, "d.dat"), 40);
}

TEST_F(RollingCheck, AStateThatVouchesForNothingIsLeftToTheNextStart) {
    // Nothing was installed in this test, so there is no state file to load.
    InstallState missing = loaded();
    EXPECT_EQ(verify(missing, InstallState::nanosecondsNow(), [] { return false; }).why, RollingEnd::Why::NoState);
    // A round that could not begin must not leave a state file behind either.
    EXPECT_FALSE(fs::exists(stateFile));
}
