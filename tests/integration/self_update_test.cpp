// The launcher's self-update against the local HTTPS content server.
#include <csignal>
#include <cstring>
#include <optional>

#include <sys/resource.h>
#include <filesystem>

#include <link.h>

#include "base/hash.h"
#include "platform/file.h"
#include "support/update_fixture.h"
#include "update/self_update.h"

namespace fs = std::filesystem;

namespace {

std::string fileBytes(const fs::path& file) {
    return readText(file);
}

// Holds what the self-update tests share: the bytes of a real program published as the new
// launcher, and a file in which that program, once started, leaves its working folder, path and
// arguments. A test publishes a launcher manifest, runs the stages and then compares the Launcher
// and Launcher_old files in the install folder.
struct SelfUpdate : UpdateFixture {
    std::string published;  // the new launcher: a program that records how it was started
    fs::path record;

    void SetUp() override {
        UpdateFixture::SetUp();
        published = fileBytes(RECORD_ARGS_EXE);
        record = install / "restarted.txt";
        // The started program is another process, so it learns through the environment where to
        // write. Its command line stays free for the arguments under test.
        setenv("RECORD_ARGS_OUT", record.c_str(), 1);
        tree.write("kzpnew/launcher/Launcher_v9", published);
        // A game of one small file lets the game stage end in "Done!", which the tests take as the
        // sign that the run went on past the launcher stage.
        tree.publishGame({{"a.dat", "alpha"}});
    }

    // The hash is passed in and not worked out here, so that a test can list a wrong one for the
    // bytes that SetUp put on the server.
    void publishLauncher(const std::string& manifestVersion, std::uint64_t hash) {
        tree.writeLauncherManifest(manifestVersion, hash, server.url("kzpnew/launcher/Launcher_v9"));
    }
    // Publishes other bytes, with their right hash, as version v9.
    void publishOther(const std::string& bytes) {
        // Kept under another name than Launcher_v9, so these bytes never replace the good program
        // that SetUp published.
        tree.write("kzpnew/launcher/Launcher_other", bytes);
        tree.writeLauncherManifest("v9", base::hashBuffer(bytes.data(), bytes.size()),
                                   server.url("kzpnew/launcher/Launcher_other"));
    }
    // The published program with its ELF header changed by `change`; `size`
    // keeps only that many bytes.
    std::string changedProgram(const std::function<void(ElfW(Ehdr) &)>& change,
                               std::size_t size = std::string::npos) const {
        // With npos the whole program is kept. Any other size must be at least that of the ELF
        // header, since the header is copied out of these bytes and back in.
        std::string bytes = published.substr(0, size);
        ElfW(Ehdr) header;
        std::memcpy(&header, bytes.data(), sizeof header);
        change(header);
        std::memcpy(bytes.data(), &header, sizeof header);
        return bytes;
    }
    std::uint64_t publishedHash() const { return base::hashBuffer(published.data(), published.size()); }

    // The status the launcher stage left, seen by the stage after it.
    std::wstring afterLauncherStage;
    // Passed to run() as the stage after the launcher's. It is needed because later stages write
    // their own status: a failed update's message is gone by the time the run ends in "Done!". If
    // the launcher stage ends the run, this never runs and afterLauncherStage keeps its old value,
    // so tests clear it first.
    std::function<void(update::StageContext&)> recordStatus() {
        return [this](update::StageContext& stage) { afterLauncherStage = stage.report.snapshot().text; };
    }

    // Looks for the exact path of the program, so a request for the manifest alone does not count
    // as a download.
    bool launcherDownloaded() const {
        auto requests = server.requests();
        return std::find(requests.begin(), requests.end(), "/kzpnew/launcher/Launcher_v9") != requests.end();
    }

    // Polls up to 500 times, 10 ms apart, so about 5 s at most, because the started program runs
    // on its own and may write its record after run() has returned.
    std::string waitForRestart() const {
        for (int i = 0; i < 500 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return readText(record);
    }
};

}  // namespace

// The suffix goes before the last extension only, so my.launcher.exe becomes my.launcher_old.exe.
// A leading dot starts a name and not an extension, so .launcher has none and gets the suffix at
// its end.
TEST(OldLauncherPath, KeepsFolderStemAndExtension) {
    struct Case {
        fs::path exe;
        fs::path old;
    };
    const Case cases[] = {
        {"/games/Launcher.exe", "/games/Launcher_old.exe"},
        {"/games/Launcher", "/games/Launcher_old"},
        {"/games/my.launcher.exe", "/games/my.launcher_old.exe"},
        {"/games/.launcher", "/games/.launcher_old"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(update::oldLauncherPath(c.exe), c.old) << c.exe;
}

// The listed hash, 12345, is not that of the running launcher, so it is the equal version alone
// that makes it count as current.
TEST_F(SelfUpdate, EqualVersionShowsTheLinksAndDownloadsNothing) {
    publishLauncher(version, 12345);
    Outcome result = run();
    EXPECT_TRUE(result.launcherReady);
    EXPECT_FALSE(launcherDownloaded());
    EXPECT_EQ(result.status, L"Done!");
}

// Versions are compared as text, not ranked: a trailing space, capitals or a low number such as
// v0.0.1 each lead to an update.
TEST_F(SelfUpdate, ADifferentVersionReplacesAndRestartsTheLauncher) {
    // Unescaped, this reads --server "eu one" x\"y. It must reach the new launcher as three
    // arguments: --server, then eu one with its space, then x"y with its quote.
    launcherArguments = L"--server \"eu one\" x\\\"y";
    writeText(install / "Launcher_old", "left by an earlier update");
    for (const std::string& label : {std::string("v-test "), std::string("V-TEST"), std::string("v0.0.1")}) {
        SCOPED_TRACE(label);
        // Without this, waitForRestart would return at once with the record of the round before.
        fs::remove(record);
        // Linux refuses to open a running program's file for writing, but lets its name be
        // removed. The write after this then makes a new file.
        fs::remove(install / "Launcher");  // the last restarted one may still be running
        writeText(install / "Launcher", "the running launcher");
        publishLauncher(label, publishedHash());
        // The update of the round before closed the window by clearing this flag.
        open = true;
        bool newsRan = false;
        Outcome result = run([&](update::StageContext&) { newsRan = true; });

        EXPECT_FALSE(open);  // the window closes itself
        EXPECT_FALSE(newsRan);
        EXPECT_FALSE(result.launcherReady);
        EXPECT_EQ(result.status, L"Downloading launcher update...");
        EXPECT_EQ(fileBytes(install / "Launcher"), published);
        EXPECT_EQ(fileBytes(install / "Launcher_old"), "the running launcher");
        // Started by its bare name from the installation folder, with our arguments.
        EXPECT_EQ(waitForRestart(), fs::canonical(install.path()).string() + "\n" +
                                        (fs::canonical(install.path()) / "Launcher").string() + "\n" +
                                        "--server\neu one\nx\"y\n");
    }
}

// The version is current, so no update takes place: the leftover is removed by an ordinary start.
TEST_F(SelfUpdate, TheNextStartRemovesTheOldLauncher) {
    publishLauncher(version, 0);
    writeText(install / "Launcher_old", "left by an earlier update");
    run();
    EXPECT_FALSE(fs::exists(install / "Launcher_old"));
}

// When the label differs, a listed hash equal to that of the running file still counts as current.
// Otherwise a build published under another label than its own would download and restart itself
// at every start.
TEST_F(SelfUpdate, BeingThePublishedBuildCountsAsCurrent) {
    std::string running = fileBytes(install / "Launcher");
    publishLauncher("v9 (label differs from the build)", base::hashBuffer(running.data(), running.size()));
    Outcome result = run();
    EXPECT_TRUE(result.launcherReady);
    EXPECT_TRUE(open);
    EXPECT_FALSE(launcherDownloaded());
}

namespace {

// While it lives, no file of this process grows past `bytes`: a write beyond
// fails (EFBIG) instead of ending the process.
struct FileSizeLimit {
    // Without a value nothing is changed, and the destructor has nothing to put back. This lets
    // the failure test make one for every case, limited or not.
    explicit FileSizeLimit(std::optional<rlim_t> bytes) {
        if (!bytes)
            return;
        // The default action of SIGXFSZ ends the process. With the signal ignored, the write
        // returns an error that the launcher can handle.
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous);
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor may
        // raise the soft one again without privileges.
        rlimit lower = previous;
        lower.rlim_cur = *bytes;
        active = setrlimit(RLIMIT_FSIZE, &lower) == 0;
    }
    ~FileSizeLimit() {
        if (active)
            setrlimit(RLIMIT_FSIZE, &previous);
    }
    // A copy would put the old limit back when it ends, while the first object still counts on the
    // lower one.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    rlimit previous{};
    bool active = false;
};

}  // namespace

// Whatever goes wrong, the running launcher stays in place, the window stays open and the game
// stage still reaches "Done!".
TEST_F(SelfUpdate, FailuresChangeNothingAndTheOtherStagesGoOn) {
    // The write failure case only notes its limit here. The limit takes effect around run() alone,
    // so the files that the test itself writes and publishes are not cut short.
    std::optional<rlim_t> writeLimit;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::wstring status;
    };
    // The status tells how far the update came. "Could not check" means the manifest was unusable,
    // "could not be verified" that no acceptable program was obtained, and "could not be
    // installed" that writing, moving or starting it failed.
    const Case cases[] = {
        {"hash mismatch", [&] { publishLauncher("v9", publishedHash() + 1); },
         L"The launcher update could not be verified."},
        {"download missing",
         [&] { tree.writeLauncherManifest("v9", publishedHash(), server.url("kzpnew/launcher/nothing")); },
         L"The launcher update could not be verified."},
        {"no hash",
         [&] {
             // Written by hand, since writeLauncherManifest takes a hash and this manifest must
             // have none.
             tree.write("kzpnew/launcher/manifest.json", "{\"version\": \"v9\", \"downloadUrl\": " +
                                                             jsonString(server.url("kzpnew/launcher/Launcher_v9")) +
                                                             "}");
         },
         L"The launcher update could not be verified."},
        {"plain http download",
         [&] { tree.writeLauncherManifest("v9", publishedHash(), "http://localhost:1/Launcher_v9"); },
         L"The launcher update could not be verified."},
        {"empty launcher", [&] { publishOther(""); }, L"The launcher update could not be verified."},
        {"not a program", [&] { publishOther("#!/bin/sh\necho a script is not the launcher\n"); },
         L"The launcher update could not be verified."},
        {"a Windows program", [&] { publishOther("MZ" + std::string(0x3E, '\0') + "PE" + std::string(300, '\0')); },
         L"The launcher update could not be verified."},
        {"a program for another machine",
         [&] {
             // Swaps to whichever of the two machines the test was not built for, so the case
             // holds on both.
             publishOther(changedProgram(
                 [](ElfW(Ehdr) & h) { h.e_machine = h.e_machine == EM_AARCH64 ? EM_X86_64 : EM_AARCH64; }));
         },
         L"The launcher update could not be verified."},
        {"a program of the other word size",
         [&] { publishOther(changedProgram([](ElfW(Ehdr) & h) { h.e_ident[EI_CLASS] ^= ELFCLASS32 ^ ELFCLASS64; })); },
         L"The launcher update could not be verified."},
        {"not a program but an object file",
         [&] { publishOther(changedProgram([](ElfW(Ehdr) & h) { h.e_type = ET_REL; })); },
         L"The launcher update could not be verified."},
        {"a program that cannot start",  // the header alone, without what the system loads
         [&] { publishOther(changedProgram([](ElfW(Ehdr) & h) { h.e_phnum = 0; }, sizeof(ElfW(Ehdr)))); },
         L"The launcher update could not be installed."},
        {"manifest not json", [&] { tree.write("kzpnew/launcher/manifest.json", "<html>"); },
         L"Could not check for launcher updates."},
        {"version not a string",
         [&] { tree.write("kzpnew/launcher/manifest.json", "{\"version\": 9, \"hash\": 1, \"downloadUrl\": \"x\"}"); },
         L"Could not check for launcher updates."},
        {"no download url", [&] { tree.write("kzpnew/launcher/manifest.json", "{\"version\": \"v9\", \"hash\": 1}"); },
         L"Could not check for launcher updates."},
        {"move fails",
         [&] {
             publishLauncher("v9", publishedHash());
             // Writing the blocker makes Launcher_old a folder that is not empty, so the running
             // launcher cannot be renamed to that name.
             writeText(install / "Launcher_old" / "blocker", "a folder with entries cannot be replaced");
         },
         L"The launcher update could not be installed."},
        {"write fails",  // files of this process cannot grow past a few bytes, as on a full disk
         [&] {
             publishLauncher("v9", publishedHash());
             // The limit must be below the size of the published program, yet leave room for the
             // small game file, as the game stage runs under it too.
             writeLimit = 4096;
         },
         L"The launcher update could not be installed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Launcher_old may be a folder with an entry, left by the "move fails" case, which a plain
        // remove would refuse.
        fs::remove_all(install / "Launcher_old");
        writeText(install / "Launcher", "the running launcher");
        writeLimit.reset();
        c.arrange();
        open = true;
        // Cleared so that a launcher stage which wrongly ended the run shows as an empty status,
        // not as the message of the case before.
        afterLauncherStage.clear();
        Outcome result;
        {
            // Lives only in this block, so the old limit is back before the checks and the next
            // case.
            FileSizeLimit limit(writeLimit);
            result = run(recordStatus());
        }
        EXPECT_EQ(afterLauncherStage, c.status);
        EXPECT_FALSE(result.launcherReady);
        EXPECT_TRUE(open);
        EXPECT_EQ(result.status, L"Done!");  // the game stage ran
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print a whole binary on failure.
        EXPECT_TRUE(fileBytes(install / "Launcher") == "the running launcher") << "the launcher was replaced";
        // Asks for a regular file and not for mere existence, since the "move fails" case leaves
        // its folder there.
        EXPECT_FALSE(fs::is_regular_file(install / "Launcher_old"));
    }
}

TEST_F(SelfUpdate, ClosingDuringTheDownloadChangesNothing) {
    publishLauncher("v9", publishedHash());
    // Sent slowly, so that the window can close while the body is still arriving.
    server.override("/kzpnew/launcher/Launcher_v9", Behaviour::trickle(20));
    bool newsRan = false;
    // The window closes only once the progress is above 0, so the download is broken off part way
    // and not before its first bytes.
    Outcome result = run(
        [&](update::StageContext&) { newsRan = true; },
        closeWhenStatus(L"Downloading launcher update...", open, [](const Outcome& now) { return now.progress > 0; }));
    EXPECT_FALSE(newsRan);
    EXPECT_EQ(result.status, L"Downloading launcher update...");
    EXPECT_EQ(fileBytes(install / "Launcher"), "the running launcher");
    EXPECT_FALSE(fs::exists(install / "Launcher_old"));
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(SelfUpdate, ClosingDuringTheCheckSkipsTheOtherStages) {
    // The manifest's answer stalls, so the run can end only if closing breaks off the wait for it.
    server.override("/kzpnew/launcher/manifest.json", Behaviour::of(Behaviour::Kind::Stall));
    bool newsRan = false;
    Outcome result =
        run([&](update::StageContext&) { newsRan = true; }, closeWhenStatus(L"Checking for launcher updates...", open));
    EXPECT_FALSE(newsRan);
    EXPECT_EQ(result.status, L"Checking for launcher updates...");
    EXPECT_TRUE(gameFileRequests().empty());
}

// The manifest's size is a limit as well as a fact to match: a body one byte longer or shorter is
// refused even though its hash is the listed one, and so is a listed size above maxLauncherBytes.
TEST_F(SelfUpdate, TheListedSizeCapsTheDownloadWhichGoesToATemporaryBesideTheLauncher) {
    const std::string path = "/kzpnew/launcher/Launcher_v9";
    // The path is passed to url() without its leading slash, the form the other calls use, while
    // the server's overrides and request list have it with the slash.
    auto publishSized = [&](std::uint64_t size) {
        tree.write("kzpnew/launcher/manifest.json",
                   "{\"version\": \"v9\", \"hash\": " + std::to_string(publishedHash()) + ", \"size\": " +
                       std::to_string(size) + ", \"downloadUrl\": " + jsonString(server.url(path.substr(1))) + "}");
    };
    struct Case {
        const char* name;
        std::uint64_t size;
        // Empty where the server simply sends the published file and only the listed size is off.
        std::optional<Behaviour> serve;
        std::wstring status;  // that the launcher stage leaves
    };
    const Case cases[] = {
        {"a body without end", published.size(), Behaviour::endless(std::string(65536, 'x')),
         L"The launcher update could not be verified."},
        {"a body longer than listed", published.size() - 1, std::nullopt,
         L"The launcher update could not be verified."},
        {"a body shorter than listed", published.size() + 1, std::nullopt,
         L"The launcher update could not be verified."},
        {"a size beyond any launcher", update::maxLauncherBytes + 1, std::nullopt,
         L"The launcher update could not be verified."},
        {"the size it has", published.size(), std::nullopt, L"Downloading launcher update..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Drops the endless body of the first case, so that the later ones get the real file.
        server.clearOverrides();
        if (c.serve)
            server.override(path, *c.serve);
        fs::remove(record);
        fs::remove(install / "Launcher");  // the last restarted one may still be running
        writeText(install / "Launcher", "the running launcher");
        publishSized(c.size);
        open = true;
        afterLauncherStage.clear();
        Outcome result = run(recordStatus());
        // An update that installs closes the window, so the stage that records the status does not
        // run and the final status is compared. After a refusal the final status is the game
        // stage's, so the recorded one is compared.
        const bool installs = c.status == L"Downloading launcher update...";
        EXPECT_EQ(installs ? result.status : afterLauncherStage, c.status);
        EXPECT_TRUE(fileBytes(install / "Launcher") == (installs ? published : "the running launcher"));
        for (const auto& item : fs::directory_iterator(install.path()))
            EXPECT_NE(item.path().extension(), ".kzpart") << "a temporary left: " << item.path();
        // Lets the started program write its record before the test goes on in the same folder.
        if (installs)
            waitForRestart();
    }
    // What an endless server pushed before the launcher stopped reading:
    // the listed size and what the buffers on the way hold, not 512 MiB.
    EXPECT_LT(server.sent(path), published.size() + (16u << 20));

    // While it arrives the new launcher is written beside the running one, not held.
    server.override(path, Behaviour::trickle(20));
    fs::remove(install / "Launcher");
    writeText(install / "Launcher", "the running launcher");
    publishSized(published.size());
    open = true;
    bool sawTemporary = false;
    // Turns true at the first temporary with bytes in it, and the window then closes in
    // mid-download. The result is kept in sawTemporary, because the file itself must be gone by
    // the time the run has ended.
    auto temporaryGrows = [&](const Outcome&) {
        std::error_code ec;
        for (const auto& item : fs::directory_iterator(install.path()))
            if (platform::isTemporaryName(item.path().filename(), install / "Launcher") &&
                fs::file_size(item.path(), ec) > 0)
                sawTemporary = true;
        return sawTemporary;
    };
    run({}, closeWhenStatus(L"Downloading launcher update...", open, temporaryGrows));
    EXPECT_TRUE(sawTemporary);
    EXPECT_TRUE(fileBytes(install / "Launcher") == "the running launcher");
    for (const auto& item : fs::directory_iterator(install.path()))
        EXPECT_NE(item.path().extension(), ".kzpart") << "a temporary left: " << item.path();
}

TEST_F(SelfUpdate, ALauncherNotAsListedOnTheFirstMirrorComesFromTheNext) {
    TempDir firstRoot;
    ContentServer first{firstRoot.path(), pki.server};
    // Named below the first server's base: the mirror in use serves it.
    tree.writeLauncherManifest("v9", publishedHash(), first.url("kzpnew/launcher/Launcher_v9"));
    // Copied after the manifest was written, so both servers list the same version, hash and
    // download address.
    fs::copy(serverRoot.path(), firstRoot.path(), fs::copy_options::recursive);
    // Flipping one header bit keeps the length, so the first mirror's program differs from the
    // listed one in its content but not in its size.
    ContentTree(firstRoot.path()).write("kzpnew/launcher/Launcher_v9", changedProgram([](ElfW(Ehdr) & header) {
                                            header.e_version ^= 1;
                                        }));
    // The first server is the base and the fixture's own server the only further mirror, hence "2
    // of 2" in the log line expected below.
    baseUrl = first.url();
    mirrors = {{server.url("kzpnew/launcher/"), server.url("kzpnew/game/")}};
    // After the first server: its kept-alive connections close before it stops.
    net::Downloader transfers{bundle, net::TransferTimeouts{5, 2, 1}};

    Outcome result = runWith(transfers, {}, {});
    EXPECT_FALSE(open);  // the new launcher started
    EXPECT_EQ(result.status, L"Downloading launcher update...");
    EXPECT_EQ(fileBytes(install / "Launcher"), published);
    // This looks at the requests of the fixture's server, the second mirror, and so shows that the
    // program was fetched from there.
    EXPECT_TRUE(launcherDownloaded());
    const std::string log = logText();
    EXPECT_NE(log.find("failed (the launcher update did not arrive as listed); now " + server.url("kzpnew/launcher/") +
                       " (2 of 2)"),
              std::string::npos)
        << log;
    EXPECT_NE(waitForRestart(), "");
}
