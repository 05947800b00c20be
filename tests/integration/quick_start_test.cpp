// The quick start against the local HTTPS content server: after a verified
// run the next start reads no file that the install state vouches for, and
// still finds every change made through the file system since.
#include <filesystem>
#include <functional>
#include <string>

#include "content/manifest.h"
#include "platform/file.h"
#include "support/install_records.h"
#include "support/update_fixture.h"
#include "update/game/game_update.h"
#include "update/game/install_state.h"
#include "update/status_text.h"

namespace fs = std::filesystem;

namespace {

class QuickStart : public UpdateFixture {
protected:
    const std::vector<ContentTree::GameFile> game = {
        {"VelLauncher.exe", "starter"},
        {"a.dat", "alpha content"},
        {"maps\\b.dat", "beta content"},
        {"maps\\deep\\c.dat", "gamma content"},
    };

    fs::path stateFile() const { return install / "InstallState.bin"; }

    update::InstallState loadState() const {
        update::InstallState state(stateFile());
        state.load();
        return state;
    }

    // A verified run whose records the next start trusts.
    void verifiedRun() {
        tree.publishGame(game);
        ASSERT_EQ(run().status, L"Done!");
        recordedLater(stateFile());
        server.clearRequests();
    }

    // What the last run's check pass said of how it checked.
    std::string checkLine() const {
        const std::string log = logText();
        const std::size_t at = log.rfind("Check: ");
        return at == std::string::npos ? "" : log.substr(at, log.find('\n', at) - at);
    }
};

}  // namespace

TEST_F(QuickStart, AStartAfterAVerifiedRunReadsNothing) {
    verifiedRun();
    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_TRUE(result.gameReady);
    EXPECT_EQ(checkLine(), "Check: 3 files current by the install state, 0 read and hashed");
    EXPECT_TRUE(gameFileRequests().empty());
}

// Each change made after a verified run is found at the next start, and the
// file fetched again.
TEST_F(QuickStart, EveryChangeThroughTheFileSystemIsFound) {
    const fs::path file = "maps/b.dat";
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        bool repaired = true;  // else the file is fetched, and cannot be placed
    };
    const Case cases[] = {
        {"content rewritten, same size", [](const fs::path& at) { writeText(at, "BETA content"); }},
        {"truncated", [](const fs::path& at) { fs::resize_file(at, 4); }},
        {"replaced by rename, its write time kept",
         [](const fs::path& at) {
             const fs::path other = at.parent_path() / "other.tmp";
             writeText(other, "BETA content");
             fs::last_write_time(other, fs::last_write_time(at));
             fs::rename(other, at);
         }},
        {"deleted", [](const fs::path& at) { fs::remove(at); }},
        {"a folder where the file was",
         [](const fs::path& at) {
             fs::remove(at);
             fs::create_directory(at);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        fs::remove(stateFile());
        verifiedRun();
        c.change(install / "DataNew" / file);
        Outcome result = run();
        EXPECT_EQ(gameFileRequests(), std::vector<std::string>{"maps/b.dat.kzp"});
        if (!c.repaired) {
            EXPECT_EQ(result.status, update::statusText::gameFilesFailed(1));
            continue;
        }
        EXPECT_EQ(result.status, L"Done!");
        EXPECT_EQ(installed("maps/b.dat"), "beta content");
    }
}

// A record vouches for a file only so long after its last whole read: past
// that the file is read again, and the record made fresh.
TEST_F(QuickStart, AFileLastReadLongAgoIsReadAgain) {
    verifiedRun();
    update::InstallState state = loadState();
    std::vector<update::InstallRecord> records = state.all();
    const std::int64_t day = std::int64_t{24} * 3600 * 1'000'000'000;
    records[0].lastRead = update::InstallState::nanosecondsNow() - 15 * day;
    records[1].lastRead = update::InstallState::nanosecondsNow() - 13 * day;
    state.replace(records);
    ASSERT_TRUE(state.save());
    ASSERT_EQ(run().status, L"Done!");
    EXPECT_EQ(checkLine(), "Check: 2 files current by the install state, 1 read and hashed");
    recordedLater(stateFile());
    ASSERT_EQ(run().status, L"Done!");
    EXPECT_EQ(checkLine(), "Check: 3 files current by the install state, 0 read and hashed");
}

// A write within the same tick of a coarse clock as the record leaves the
// stamp as recorded: such a record is not trusted, and the file is read.
TEST_F(QuickStart, AChangeWithinTheStampsRacyWindowIsFound) {
    verifiedRun();
    const fs::path at = install / "DataNew" / "maps" / "b.dat";
    writeText(at, "BETA content");
    // The record as a file system whose clock did not move would leave it:
    // the stamp now, taken within a second of the write.
    const std::optional<platform::FileStamp> stamp = platform::stampOf(at);
    ASSERT_TRUE(stamp);
    update::InstallState state = loadState();
    const base::Hash128 key = update::InstallState::keyOf(content::listedForm(L"maps\\b.dat"));
    ASSERT_NE(state.find(key), nullptr);
    update::InstallRecord record = *state.find(key);
    record.size = stamp->size;
    record.modified = stamp->modified;
    record.changed = stamp->changed;
    record.fileId = stamp->index;
    record.recorded = std::max(stamp->modified, stamp->changed) + 1'000'000'000;
    state.record(record);
    ASSERT_TRUE(state.save());

    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_EQ(installed("maps/b.dat"), "beta content");
    EXPECT_EQ(gameFileRequests(), std::vector<std::string>{"maps/b.dat.kzp"});
}

// When the state cannot vouch, every file is read, and the run goes on: a
// change the stamps would not show (here a record made to match it) is found.
TEST_F(QuickStart, AStateThatCannotVouchMeansAFullCheck) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
        const char* why;
    };
    const Case cases[] = {
        {"missing", [](const fs::path& state) { fs::remove(state); }, "there is none"},
        {"garbled",
         [](const fs::path& state) {
             std::string bytes = readText(state);
             bytes[bytes.size() / 2] ^= 1;
             writeText(state, bytes);
         },
         "it is not a state this launcher wrote"},
        {"truncated", [](const fs::path& state) { fs::resize_file(state, fs::file_size(state) - 9); },
         "it is not a state this launcher wrote"},
        {"foreign", [](const fs::path& state) { writeText(state, "{\"files\": []}"); },
         "it is not a state this launcher wrote"},
        {"written by a run that changed the game and was killed",
         [](const fs::path& state) { ASSERT_TRUE(update::InstallState(state).markChanging()); },
         "the run that wrote it changed the game and did not end"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        fs::remove(stateFile());
        verifiedRun();
        c.spoil(stateFile());
        Outcome result = run();
        EXPECT_EQ(result.status, L"Done!");
        EXPECT_TRUE(result.gameReady);
        EXPECT_NE(logText().find(std::string("the install state vouches for none (") + c.why + ")"), std::string::npos);
        EXPECT_EQ(checkLine(), "Check: 0 files current by the install state, 3 read and hashed");
        // Written anew: the next start is quick again.
        EXPECT_TRUE(loadState().vouches());
        EXPECT_EQ(loadState().size(), 3u);
    }
}

// A run asked for a full check reads every present file, whatever the state
// says, and finds what no stamp shows.
TEST_F(QuickStart, AFullCheckAskedForReadsEveryFile) {
    verifiedRun();
    // Other bytes of the same size and stamp: no stamp can tell.
    const fs::path at = install / "DataNew" / "a.dat";
    const fs::file_time_type written = fs::last_write_time(at);
    writeText(at, "ALPHA content");
    fs::last_write_time(at, written);
    update::InstallState state = loadState();
    const std::optional<platform::FileStamp> stamp = platform::stampOf(at);
    ASSERT_TRUE(stamp);
    update::InstallRecord record = *state.find(update::InstallState::keyOf(content::listedForm(L"a.dat")));
    record.changed = stamp->changed;
    record.fileId = stamp->index;
    record.recorded = stamp->changed + std::int64_t{3600} * 1'000'000'000;
    state.record(record);
    ASSERT_TRUE(state.save());

    CurrentDir cwd(install.path());
    update::UpdateSettings asBuilt = settings();
    update::ProgressReporter report(&logger);
    update::StageContext stage(downloader, asBuilt, report, open);
    stage.fullCheck = true;
    update::updateGame(stage);
    EXPECT_EQ(report.snapshot().text, L"Done!");
    EXPECT_EQ(checkLine(), "Check: 0 files current by the install state, 3 read and hashed");
    EXPECT_EQ(installed("a.dat"), "alpha content");
    EXPECT_EQ(gameFileRequests(), std::vector<std::string>{"a.dat.kzp"});
}
