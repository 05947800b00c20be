// The game update against the local HTTPS content server.
#include <filesystem>

#include "base/hash.h"
#include "support/update_fixture.h"

namespace fs = std::filesystem;
using GameUpdate = UpdateFixture;

namespace {
// Spelled as UTF-8 byte escapes so that the name does not depend on the encoding the compiler
// assumes for this source: six Thai characters of three bytes each, then ".dat".
const std::string thaiName =
    "\xE0\xB8\x82\xE0\xB9\x89\xE0\xB8\xAD\xE0\xB8\xA1\xE0\xB8\xB9\xE0\xB8\xA5.dat";  // ข้อมูล.dat
}

// Listed paths use backslashes, while the checks look for them under DataNew with forward slashes,
// so this also covers the conversion and the creation of nested folders. The empty file has to be
// created although it has no content to write.
TEST_F(GameUpdate, FreshInstallIntoAnEmptyFolder) {
    tree.publishGame({{"VelLauncher.exe", "starter"},
                      {"GameAssembly.dll", std::string(300000, 'g')},
                      {"maps\\harbor.dat", "harbor"},
                      {"maps\\deep\\" + thaiName, "thai"},
                      {"empty.cfg", ""}});
    Outcome result = run();

    EXPECT_EQ(result.status, L"Done!");
    EXPECT_TRUE(result.gameReady);
    EXPECT_TRUE(result.launcherReady);
    EXPECT_EQ(result.progress, 100.0f);
    EXPECT_EQ(installed("VelLauncher.exe"), "starter");
    EXPECT_EQ(installed("GameAssembly.dll"), std::string(300000, 'g'));
    EXPECT_EQ(installed("maps/harbor.dat"), "harbor");
    EXPECT_EQ(installed("maps/deep/" + thaiName), "thai");
    EXPECT_TRUE(exists("empty.cfg"));
    // Fetched as data/<path with slashes>.kzp, the UTF-8 bytes unchanged.
    auto requests = gameFileRequests();
    EXPECT_NE(std::find(requests.begin(), requests.end(), "maps/deep/" + thaiName + ".kzp"), requests.end());
    // Compared for equality, so a missing bit and an extra one both fail: the starter must have
    // exactly mode 0755, executable by everyone and writable by its owner alone.
    EXPECT_TRUE(fs::status(install / "DataNew" / "VelLauncher.exe").permissions() ==
                (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                 fs::perms::others_exec));
    // No temporary file is left behind.
    for (const auto& entry : fs::recursive_directory_iterator(install / "DataNew"))
        EXPECT_EQ(entry.path().string().find(".kzpart"), std::string::npos) << entry.path();
}

// The first run installs both files; the second must find their hashes current, fetch nothing but
// the manifest and still report the game as ready.
TEST_F(GameUpdate, AllCurrentRewritesNothing) {
    tree.publishGame({{"a.dat", "alpha"}, {"sub\\b.dat", "beta"}});
    ASSERT_EQ(run().status, L"Done!");
    auto before = fs::last_write_time(install / "DataNew/sub/b.dat");
    // Lets the clock move on past the recorded time, so that a rewrite in the second run would
    // show as a different timestamp.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.clearRequests();

    Outcome again = run();
    EXPECT_EQ(again.status, L"Done!");
    EXPECT_TRUE(again.gameReady);
    EXPECT_TRUE(gameFileRequests().empty());
    EXPECT_EQ(fs::last_write_time(install / "DataNew/sub/b.dat"), before);
    // progress keeps what the manifest's transfer left.
    EXPECT_EQ(again.progress, 100.0f);
}

// The folder is prepared with one example of each case the run must tell apart: current, changed
// and missing files, unlisted files, protected names, and folders that are empty or become empty.
TEST_F(GameUpdate, RepairsChangedAndMissingFilesAndRemovesUnlistedOnes) {
    tree.publishGame(
        {{"a.dat", "alpha"}, {"sub\\b.dat", "beta"}, {"c.dat", "gamma"}, {"Screenshots\\listed.png", "l"}});
    writeText(install / "DataNew/a.dat", "alpha");           // current
    writeText(install / "DataNew/sub/b.dat", "stale beta");  // changed
    writeText(install / "DataNew/old.dat", "unlisted");
    // Protection goes by exact case and by place. Of the three similar names only VelClient.dll
    // directly in DataNew survives; the lower-case one and the one in sub are removed as unlisted.
    writeText(install / "DataNew/velclient.dll", "wrong case");
    writeText(install / "DataNew/VelClient.dll", "protected");
    writeText(install / "DataNew/sub/VelClient.dll", "not protected here");
    // Screenshots protects the entries directly inside it, even an empty folder, but not files one
    // level further down: a.png stays, 2021/a.png goes, and the folder 2021 itself stays.
    writeText(install / "DataNew/Screenshots/a.png", "kept");
    writeText(install / "DataNew/Screenshots/2021/a.png", "too deep");
    fs::create_directories(install / "DataNew/emptyFolder");
    writeText(install / "DataNew/gone/x.dat", "unlisted in a folder");
    fs::create_directories(install / "DataNew/Screenshots/emptyInside");

    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_EQ(installed("sub/b.dat"), "beta");
    EXPECT_EQ(installed("c.dat"), "gamma");
    // The order is that of the manifest. a.dat is absent because its content already matches, and
    // listed.png is fetched like any other file: the protection of Screenshots is from removal,
    // not from updates.
    EXPECT_EQ(gameFileRequests(),
              (std::vector<std::string>{"sub/b.dat.kzp", "c.dat.kzp", "Screenshots/listed.png.kzp"}));

    EXPECT_FALSE(exists("old.dat"));
    EXPECT_FALSE(exists("velclient.dll"));
    EXPECT_EQ(installed("VelClient.dll"), "protected");
    EXPECT_FALSE(exists("sub/VelClient.dll"));
    EXPECT_EQ(installed("Screenshots/a.png"), "kept");
    EXPECT_TRUE(exists("Screenshots/emptyInside"));
    EXPECT_TRUE(exists("Screenshots/2021"));
    EXPECT_FALSE(exists("Screenshots/2021/a.png"));
    EXPECT_FALSE(exists("emptyFolder"));
    // Held an entry when visited: stays until the next run.
    EXPECT_TRUE(exists("gone"));
    EXPECT_FALSE(exists("gone/x.dat"));
    // On this run the folder is already empty when visited, so it can go now.
    run();
    EXPECT_FALSE(exists("gone"));
}

// A valid list with no files is not an error: the removal pass runs and everything unprotected
// counts as unlisted. The link leads out of the installation, so a pass that descended into it
// would delete files that are not the game's.
TEST_F(GameUpdate, EmptyListRemovesEverythingUnprotectedAndLinksAreNotEntered) {
    tree.publishGame({});
    TempDir outside;
    writeText(outside / "precious.dat", "must survive");
    writeText(install / "DataNew/a.dat", "x");
    writeText(install / "DataNew/Screenshots/shot.png", "kept");
    fs::create_directories(install / "DataNew");
    fs::create_directory_symlink(outside.path(), install / "DataNew/link");

    EXPECT_EQ(run().status, L"Done!");
    EXPECT_FALSE(exists("a.dat"));
    EXPECT_TRUE(exists("Screenshots/shot.png"));
    // symlink_status looks at the link itself. Following it would ask about the outside folder,
    // which still exists, and could not show that the link was removed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(install / "DataNew/link")));
    EXPECT_EQ(readText(outside / "precious.dat"), "must survive");
}

// The exception for the starter holds for VelLauncher.exe directly in DataNew and not for the same
// name in a folder. The existing starter differs from the published one and is still neither
// fetched nor replaced; the missing case is covered by the fresh install above.
TEST_F(GameUpdate, StarterIsInstalledWhenMissingAndOtherwiseLeftAlone) {
    tree.publishGame({{"VelLauncher.exe", "published starter"}, {"sub\\VelLauncher.exe", "an ordinary file"}});
    writeText(install / "DataNew/VelLauncher.exe", "the player's own starter");
    writeText(install / "DataNew/sub/VelLauncher.exe", "stale");
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(installed("VelLauncher.exe"), "the player's own starter");
    EXPECT_EQ(installed("sub/VelLauncher.exe"), "an ordinary file");
    EXPECT_EQ(gameFileRequests(), std::vector<std::string>{"sub/VelLauncher.exe.kzp"});
}

TEST_F(GameUpdate, UnsafePathsAreIgnoredAndNeverFetched) {
    // Paths that climb out, start at a root or drive, contain "." or empty parts, name a stream
    // with a colon, end in a dot or space, or name a Windows device. Device names count in any
    // case, with an extension, with spaces before it, and with the superscript digits 1 to 3.
    const std::vector<std::string> unsafe = {
        "..\\outside.dat", "../outside2.dat",  "C:\\x.dat",  "\\root.dat",   "/root2.dat", "a\\..\\..\\up.dat",
        "a\\.\\dot.dat",   "data.dat:stream",  "CON",        "sub\\nul.txt", "com1.dat",   "LPT9",
        "trailing.",       "space ",           "a\\\\b.dat", "dir\\",        "",           "com\xC2\xB9.txt",
        "lpt\xC2\xB2",     "sub\\Com\xC2\xB3", "conin$",     "CONOUT$.txt",  "CON .txt",   "sub\\aux  .dat"};
    std::vector<std::string> entries;
    for (const auto& path : unsafe)
        entries.push_back(ContentTree::entryJson(path, 1, 10));
    // Malformed entries are skipped one by one; they must not make the whole manifest invalid, or
    // ok.dat would not arrive.
    entries.push_back("{\"hash\": 1, \"size\": 1}");               // no path
    entries.push_back("{\"path\": 7, \"hash\": 1, \"size\": 1}");  // not a string
    entries.push_back("\"not an object\"");
    // com10.dat and auxiliary.dat merely begin like device names. They guard against a check that
    // matches prefixes and so refuses ordinary files.
    tree.publishGame({{"ok.dat", "fine"}, {"com10.dat", "not a device"}, {"auxiliary.dat", "nor this"}}, entries);

    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_EQ(gameFileRequests(), (std::vector<std::string>{"ok.dat.kzp", "com10.dat.kzp", "auxiliary.dat.kzp"}));
    // The game lives in install/DataNew, so a path with one ".." that was let through would land
    // here.
    EXPECT_FALSE(fs::exists(install / "outside.dat"));
    EXPECT_FALSE(fs::exists(install / "outside2.dat"));
}

// Separators may be mixed in the list. If the removal pass compared the raw listed text with names
// read from disk, a file just installed from "mixed\deep/m.dat" would look unlisted and be deleted
// again.
TEST_F(GameUpdate, ListedPathsProtectTheirFilesInTheFileSystemsOwnForm) {
    tree.publishGame({{"sub/fwd.dat", "forward slash"}, {"mixed\\deep/m.dat", "both"}, {"Maps\\Harbor.dat", "listed"}});
    // Needs a case-sensitive file system: there maps/harbor.dat and Maps/Harbor.dat are two files,
    // and only the second is listed.
    writeText(install / "DataNew/maps/harbor.dat", "another name on a case-sensitive system");

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        // Cleared before each pass, so the check after the loop sees the second run's requests
        // alone.
        server.clearRequests();
        EXPECT_EQ(run().status, L"Done!");
        EXPECT_EQ(installed("sub/fwd.dat"), "forward slash");
        EXPECT_EQ(installed("mixed/deep/m.dat"), "both");
        EXPECT_EQ(installed("Maps/Harbor.dat"), "listed");
        EXPECT_FALSE(exists("maps/harbor.dat"));
    }
    EXPECT_TRUE(gameFileRequests().empty());  // the second run found everything in place
}

TEST_F(GameUpdate, NamesWithCharactersThatMeanSomethingInAUrlAreFetched) {
    // Unescaped, "?" and "#" would end the path early, and "pct%41.dat" would be decoded by the
    // server to "pctA.dat", a file that does not exist.
    const std::vector<std::string> names = {
        "sp ace.dat",
        "q?x=1#f.dat",
        "pct%41.dat",
        "\xE0\xB9\x84\xE0\xB8\x97\xE0\xB8\xA2 \xE0\xB9\x84\xE0\xB8\x9F\xE0\xB8\xA5\xE0\xB9\x8C.dat",  // ไทย ไฟล์.dat
        "br[a]{c}^`|<\">.dat",
        "sub dir\\x y.dat"};
    std::vector<ContentTree::GameFile> files;
    std::vector<std::string> expected;
    for (const auto& name : names) {
        files.push_back({name, "content of " + name});
        std::string sent = name;
        std::replace(sent.begin(), sent.end(), '\\', '/');
        expected.push_back(sent + ".kzp");
    }
    tree.publishGame(files);

    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(gameFileRequests(), expected);  // as the server decodes them
    for (const auto& file : files) {
        std::string local = file.path;
        std::replace(local.begin(), local.end(), '\\', '/');
        EXPECT_EQ(installed(local), file.content);
    }
}

// Links stand at both places where a write could escape: at a temporary name beside x.dat, and as
// a folder on the way to a listed file, both at the top and one level down.
TEST_F(GameUpdate, InstallsNeverFollowLinks) {
    TempDir outside;
    writeText(outside / "target.dat", "outside the installation");
    fs::create_directories(install / "DataNew/real");
    fs::create_symlink(outside / "target.dat", install / "DataNew/x.dat.kzpart");
    fs::create_directory_symlink(outside.path(), install / "DataNew/linked");
    fs::create_directory_symlink(outside.path(), install / "DataNew/real/linked");
    tree.publishGame({{"x.dat", "new x"},
                      {"linked\\y.dat", "y"},
                      {"linked\\deeper\\z.dat", "z"},
                      {"real\\linked\\w.dat", "w"},
                      {"real\\v.dat", "v"}});

    // The three are y.dat, z.dat and w.dat, whose folders are links. x.dat and real/v.dat succeed,
    // so a refused path does not stop the others.
    EXPECT_EQ(run().status, L"3 game files could not be updated.");
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(install / "DataNew/x.dat")));
    EXPECT_EQ(installed("x.dat"), "new x");
    EXPECT_EQ(installed("real/v.dat"), "v");
    // Writing through the link at x.dat.kzpart would have replaced this text with "new x".
    EXPECT_EQ(readText(outside / "target.dat"), "outside the installation");
    EXPECT_FALSE(fs::exists(outside / "y.dat"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));
    EXPECT_FALSE(fs::exists(outside / "w.dat"));
}

// A manifest that cannot be read must be told apart from an empty list: taken as empty, it would
// remove the player's whole installation.
TEST_F(GameUpdate, BadManifestsNeverReachTheRemovalPass) {
    // Nothing at all, invalid or truncated JSON, and valid JSON of the wrong shape, such as
    // "files" holding an object where a list is needed.
    const std::vector<std::string> bodies = {
        "",
        "not json",
        "[1, 2]",
        "{\"files\": {}}",
        "{\"other\": []}",
        "{\"files\": [",
        "\"files\"",
        std::string(200000, '[') + std::string(200000, ']'),  // deep nesting: no stack to exhaust
    };
    for (const auto& body : bodies) {
        tree.writeGameManifest(body);
        // Written anew for each body, so that a removal caused by one cannot hide what the next
        // does.
        writeText(install / "DataNew/keep.dat", "must survive");
        Outcome result = run();
        EXPECT_EQ(result.status, L"Could not check for game updates.") << body.substr(0, 20);
        EXPECT_FALSE(result.gameReady);
        EXPECT_EQ(installed("keep.dat"), "must survive");
    }
    // A missing manifest arrives as a 404 page.
    fs::remove(serverRoot / "kzpnew/game/manifest.json");
    EXPECT_EQ(run().status, L"Could not check for game updates.");
    EXPECT_TRUE(exists("keep.dat"));
}

TEST_F(GameUpdate, AFileThatFailsVerificationIsNotWrittenAndTheRestAreTried) {
    tree.publishGame({{"a.dat", "alpha"}, {"bad.dat", "the listed content"}, {"c.dat", "gamma"}});
    // Replaces the data after publishing, so the manifest still holds the hash of the listed
    // content. The frame itself is valid zstd and unpacks without error; only the comparison of
    // hashes can reject it.
    tree.write("kzpnew/game/data/bad.dat.kzp", zstdFrame("something else"));
    writeText(install / "DataNew/bad.dat", "old content");
    // Removal is skipped when any file failed, so this stays although it is not in the list.
    writeText(install / "DataNew/unlisted.dat", "not removed by a failed run");

    Outcome result = run();
    EXPECT_EQ(result.status, L"1 game file could not be updated.");
    EXPECT_FALSE(result.gameReady);
    EXPECT_EQ(installed("a.dat"), "alpha");
    EXPECT_EQ(installed("c.dat"), "gamma");
    EXPECT_EQ(installed("bad.dat"), "old content");
    EXPECT_TRUE(exists("unlisted.dat"));
}

// Four files fail at four different stages: while the transfer runs, on the HTTP status, on
// unpacking, and on the final rename.
TEST_F(GameUpdate, BrokenDownloadsAreNotWritten) {
    tree.publishGame({{"cut.dat", std::string(50000, 'c')},
                      {"page.dat", "x"},
                      {"raw.dat", "raw"},
                      {"folder.dat", "a folder is in the way"}});
    server.override("/kzpnew/game/data/cut.dat.kzp", Behaviour::of(Behaviour::Kind::Cut));
    server.override("/kzpnew/game/data/page.dat.kzp", Behaviour::answer(500, "<html>oops</html>"));
    // These bytes equal the listed content, so they must be refused for not being a zstd frame,
    // not for a wrong hash.
    tree.write("kzpnew/game/data/raw.dat.kzp", "raw");  // not compressed
    // The folder is not empty, so a rename cannot replace it. The download itself succeeds, which
    // is why a temporary file exists that has to be cleaned up.
    fs::create_directories(install / "DataNew/folder.dat/inside");

    Outcome result = run();
    EXPECT_EQ(result.status, L"4 game files could not be updated.");
    EXPECT_FALSE(exists("cut.dat"));
    EXPECT_FALSE(exists("page.dat"));
    EXPECT_FALSE(exists("raw.dat"));
    EXPECT_TRUE(fs::is_directory(install / "DataNew/folder.dat/inside"));
    EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());  // the failed rename's temporary

    // What support reads: each failed file with its listed path and why, the
    // statuses shown, and the counts.
    std::string log = logText();
    // Matched as fragments of the log. The transfer error stops before its detail, since that
    // wording comes from elsewhere; the other lines are matched up to their line end.
    for (const char* line : {
             "Status: Checking for game updates...\n",
             "Failed: cut.dat: transfer error: ",
             "Failed: page.dat: HTTP 500\n",
             "Failed: raw.dat: not one whole zstd frame\n",
             "Failed: folder.dat: cannot take its place (in use, or something else in the way)\n",
             "Status: 4 game files could not be updated.\n",
             "Game files: 4 listed, 0 downloaded, 4 failed, 0 removed\n",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(GameUpdate, TheLogNamesWhatWasIgnoredWithoutControlCharacters) {
    tree.publishGame({{"a.dat", "alpha"}}, {ContentTree::entryJson("..\\outside.dat", 1, 10),
                                            R"({"path": "..\\x\u001b[2J\ny.dat", "hash": 1, "size": 10})"});
    EXPECT_EQ(run().status, L"Done!");
    std::string log = logText();
    EXPECT_NE(log.find("Ignored: ..\\outside.dat: refused path"), std::string::npos) << log;
    // Control characters are logged as \x and two hex digits. A raw line break would split the
    // entry over two lines, and a raw escape could act on a terminal.
    EXPECT_NE(log.find("Ignored: ..\\x\\x1b[2J\\x0ay.dat: refused path"), std::string::npos) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    // Ignored entries count as listed but as neither downloaded nor failed: 3 listed, 1
    // downloaded, 0 failed.
    EXPECT_NE(log.find("Game files: 3 listed, 1 downloaded, 0 failed, 0 removed\n"), std::string::npos) << log;
}

// The leftovers are an empty folder, a folder with something in it and a plain file. None may stop
// the file beside it from being installed.
TEST_F(GameUpdate, NothingLeftAtAnEarlierTemporaryNameBlocksAFile) {
    tree.publishGame({{"x.dat", "x"}, {"y.dat", "y"}, {"z.dat", "z"}});
    fs::create_directories(install / "DataNew/x.dat.kzpart");
    fs::create_directories(install / "DataNew/y.dat.kzpart/inside");
    writeText(install / "DataNew/z.dat.kzpart", "left by a killed run");
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(installed("x.dat"), "x");
    EXPECT_EQ(installed("y.dat"), "y");
    EXPECT_EQ(installed("z.dat"), "z");
    EXPECT_FALSE(fs::exists(install / "DataNew/x.dat.kzpart"));  // unlisted, and empty
}

TEST_F(GameUpdate, ClosingDuringATransferWritesAndRemovesNothing) {
    std::string noise(100000, '\0');
    // A fixed seed gives the same bytes in every run. It must not be zero, because the shifts and
    // XORs below would then produce nothing but zeros.
    std::uint64_t state = 88172645463325252ull;
    for (char& c : noise) {  // incompressible, so the trickle takes long
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        c = static_cast<char>(state);
    }
    tree.publishGame({{"a.dat", "alpha"}, {"big.dat", noise}, {"c.dat", "gamma"}});
    server.override("/kzpnew/game/data/big.dat.kzp", Behaviour::trickle(20));
    writeText(install / "DataNew/unlisted.dat", "stays");

    auto start = std::chrono::steady_clock::now();
    // Closes only once part of big.dat has arrived. On the status text alone, the run could end
    // before the first byte and the progress checks below would fail.
    Outcome result = run({}, closeWhenStatus(L"Downloading big.dat...", open, [](const Outcome& now) {
                             return now.fileProgress > 0 && now.fileProgress < 100;  // big.dat's bytes are arriving
                         }));
    // The run has to abandon the slow transfer instead of waiting for its end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(result.status, L"Downloading big.dat...");
    EXPECT_FALSE(result.gameReady);
    // Finished before the close, so it is kept. c.dat comes after big.dat in the list and is not
    // installed, and the removal pass does not run.
    EXPECT_EQ(installed("a.dat"), "alpha");
    EXPECT_FALSE(exists("big.dat"));
    EXPECT_FALSE(exists("c.dat"));
    EXPECT_TRUE(exists("unlisted.dat"));
    EXPECT_GT(result.fileProgress, 0.0f);
    EXPECT_LT(result.fileProgress, 100.0f);
}

TEST_F(GameUpdate, PendingFilesListedWithSizeZeroDivideByOne) {
    std::string content = "listed with size 0";
    std::string frame = zstdFrame(content);
    tree.write("kzpnew/game/data/z.dat.kzp", frame);
    // The hash is the real one, so the file passes verification; only the listed size is wrong. It
    // is the sole pending file, which makes the total to divide by zero.
    tree.publishGame({}, {ContentTree::entryJson("z.dat", base::hashBuffer(content.data(), content.size()), 0)});
    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_EQ(installed("z.dat"), content);
    // The total of 0 is replaced by 1 and the result is not capped: a frame of 30 bytes, for
    // example, would show 3000. The progress of the single file still ends at 100.
    EXPECT_EQ(result.progress, static_cast<float>(frame.size()) * 100.0f);
    EXPECT_EQ(result.fileProgress, 100.0f);
}

TEST_F(GameUpdate, FilesShareTheirConnections) {
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < 12; ++i)
        files.push_back({"f" + std::to_string(i) + ".dat", "content " + std::to_string(i)});
    tree.publishGame(files);
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(gameFileRequests().size(), files.size());
    // A new connection for each file would make at least 12; anything below that shows that some
    // were used again.
    EXPECT_LT(server.connections(), static_cast<int>(files.size()));
}
