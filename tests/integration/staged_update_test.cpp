// An update of a complete game, staged: the installed game stays the release
// that was complete until every changed file is ready, and is then changed
// in one short final phase.
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "support/update_fixture.h"
#include "update/status_text.h"

namespace fs = std::filesystem;

namespace {

// Bytes that do not compress: a file's listed size is then its content's.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::string bytes(size, '\0');
    std::uint64_t state = seed * 0x9e3779b97f4a7c15u + 88172645463325252u;
    for (char& c : bytes) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        c = static_cast<char>(state);
    }
    return bytes;
}

// Whether a name is one the update keeps beside a file while it works.
bool isUpdateLeftover(const std::string& name) {
    for (const char* suffix : {".staged", ".partial", ".kzpatch", ".kzpart"})
        if (name.size() > std::string(suffix).size() && name.ends_with(suffix))
            return true;
    return false;
}

}  // namespace

struct StagedUpdate : UpdateFixture {
    // The game as the player has it: every file under DataNew but what the
    // update keeps beside the files.
    std::map<std::string, std::string> game() const {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(install / "DataNew"))
            if (entry.is_regular_file() && !isUpdateLeftover(entry.path().filename().string()))
                found[fs::relative(entry.path(), install / "DataNew").generic_string()] = readText(entry.path());
        return found;
    }
    static std::vector<ContentTree::GameFile> filesOf(const std::map<std::string, std::string>& game) {
        std::vector<ContentTree::GameFile> files;
        for (const auto& [listed, content] : game) {
            std::string path = listed;
            std::replace(path.begin(), path.end(), '/', '\\');  // as listed
            files.push_back({path, content});
        }
        return files;
    }

    const std::map<std::string, std::string> releaseA{
        {"VelLauncher.exe", "starter"}, {"a.dat", "alpha of A"}, {"maps/b.dat", "beta of A"}, {"old.dat", "only in A"}};
    const std::map<std::string, std::string> releaseB{{"VelLauncher.exe", "starter"},
                                                      {"a.dat", "alpha of B"},
                                                      {"maps/b.dat", "beta of B"},
                                                      {"maps/c.dat", "new in B"},
                                                      {"slow.dat", noise(100000, 1)}};
};

// However the update stops before every changed file is ready (the window
// closed, a file the server fails), the installed game is still release A,
// Play is offered for it, offline too; the next run goes on from what the
// stopped one made ready, and ends with release B.
TEST_F(StagedUpdate, AnUpdateStoppedBeforeItsFinalPhaseLeavesTheCompleteReleasePlayable) {
    enum class Stop { FileFails, WindowCloses };
    for (const Stop stop : {Stop::FileFails, Stop::WindowCloses}) {
        SCOPED_TRACE(stop == Stop::FileFails ? "a file the server fails" : "the window closes");
        fs::remove_all(install / "DataNew");
        fs::remove(install / "ReleaseState.json");
        tree.publishGame(filesOf(releaseA));
        ASSERT_EQ(run().status, L"Done!");
        ASSERT_EQ(game(), releaseA);

        tree.publishGame(filesOf(releaseB));
        server.clearRequests();
        Outcome stopped;
        if (stop == Stop::FileFails) {
            server.override("/kzpnew/game/data/slow.dat.kzp", Behaviour::answer(500, "<html>oops</html>"));
            stopped = run();
            EXPECT_EQ(stopped.status, update::statusText::updateWaiting);
            EXPECT_TRUE(stopped.gameReady);
        } else {
            server.override("/kzpnew/game/data/slow.dat.kzp", Behaviour::trickle(20));
            stopped = run({}, closeWhenStatus(L"Downloading slow.dat...", open, [&](const Outcome& now) {
                              return now.fileProgress > 0 && now.fileProgress < 100;
                          }));
            EXPECT_FALSE(stopped.gameReady);  // closed
            open = true;
        }
        EXPECT_EQ(game(), releaseA);
        EXPECT_FALSE(fs::exists(install / "UpdateJournal.txt"));

        // Offline: the manifest does not arrive.
        server.clearOverrides();
        server.override("/kzpnew/game/manifest.json", Behaviour::answer(503, "busy"));
        Outcome offline = run();
        EXPECT_EQ(offline.status, update::statusText::gameCheckFailed);
        EXPECT_TRUE(offline.gameReady);
        EXPECT_EQ(game(), releaseA);

        server.clearOverrides();
        server.clearRequests();
        EXPECT_EQ(run().status, L"Done!");
        EXPECT_EQ(game(), releaseB);
        std::vector<std::string> fetched = gameFileRequests();
        if (stop == Stop::FileFails) {  // the others were made ready by the stopped run
            EXPECT_EQ(fetched, std::vector<std::string>{"slow.dat.kzp"});
        }
        for (const auto& entry : fs::recursive_directory_iterator(install / "DataNew"))
            EXPECT_FALSE(isUpdateLeftover(entry.path().filename().string())) << entry.path();
        EXPECT_NE(logText().find("Play: the game installed was complete; it stays playable"), std::string::npos);
    }
}

// Where the disk cannot hold the whole prepared update beside the installed
// game, each file replaces its own as it is ready, and the log says so: a
// file that then fails leaves the others replaced, and the game is not
// offered to play.
TEST_F(StagedUpdate, WhereTheDiskCannotHoldTheStagedUpdateFilesAreReplacedOneAtATime) {
    constexpr std::size_t size = 3u << 19;  // 1.5 MiB: large files, one in flight at a time
    std::map<std::string, std::string> a{{"VelLauncher.exe", "starter"}}, b = a;
    for (std::uint64_t i = 0; i < 3; ++i) {
        a["f" + std::to_string(i) + ".dat"] = noise(size, i);
        b["f" + std::to_string(i) + ".dat"] = noise(size, i + 10);
    }
    tree.publishGame(filesOf(a));
    ASSERT_EQ(run().status, L"Done!");

    tree.publishGame(filesOf(b));
    server.override("/kzpnew/game/data/f2.dat.kzp", Behaviour::answer(500, "<html>oops</html>"));
    // Staged, the three new files and one in flight: 6 MiB. One at a time,
    // one file's old and new content and its compressed bytes: 4.5 MiB.
    freeSpace = [](const fs::path&) { return std::uint64_t{5} << 20; };
    Outcome result = run();
    EXPECT_EQ(result.status, L"1 game file could not be updated.");
    EXPECT_FALSE(result.gameReady);
    std::map<std::string, std::string> mixed = b;
    mixed["f2.dat"] = a["f2.dat"];
    EXPECT_TRUE(game() == mixed);
    EXPECT_NE(logText().find("Game files: staging needs 2 MB more than is free; files are replaced one at a time\n"),
              std::string::npos)
        << logText();

    server.clearOverrides();
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_TRUE(game() == b);
}

// A file that cannot take its place in the final phase (here a folder is in
// its way) fails alone: the others are placed, the game is not offered to
// play, and the next run places it from what waits beside it, fetching
// nothing.
TEST_F(StagedUpdate, AFileThatCannotTakeItsPlaceInTheFinalPhaseWaitsForTheNextRun) {
    tree.publishGame(filesOf(releaseA));
    ASSERT_EQ(run().status, L"Done!");
    tree.publishGame(filesOf(releaseB));
    fs::remove(install / "DataNew/a.dat");
    fs::create_directories(install / "DataNew/a.dat/inside");

    Outcome blocked = run();
    EXPECT_EQ(blocked.status, L"1 game file could not be updated.");
    EXPECT_FALSE(blocked.gameReady);
    EXPECT_EQ(installed("maps/b.dat"), releaseB.at("maps/b.dat"));
    EXPECT_TRUE(fs::is_directory(install / "DataNew/a.dat/inside"));
    EXPECT_NE(logText().find("Failed: a.dat: cannot take its place (in use, or something else in the way)\n"),
              std::string::npos)
        << logText();
    EXPECT_FALSE(fs::exists(install / "UpdateJournal.txt"));

    fs::remove_all(install / "DataNew/a.dat");
    server.clearRequests();
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_TRUE(game() == releaseB);
    EXPECT_TRUE(gameFileRequests().empty());
}
