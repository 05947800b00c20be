// Game file transfers that fail part-way: retried after a pause, resumed from
// the bytes kept in a partial file, or started over when the server answers
// with the whole file.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>

#include "platform/file.h"
#include "base/hash.h"
#include "support/frames.h"
#include "support/update_fixture.h"
#include "update/game/chunk_patch.h"
#include "update/game/file_install.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each transfer test runs twice: the content decoded as its bytes arrive, and
// decoded on a thread of its own.
struct GameTransfer : UpdateFixture, testing::WithParamInterface<bool> {
    void SetUp() override {
        UpdateFixture::SetUp();
        if (GetParam())
            contentThreadFrom = 0;
    }
};
using GameContent = UpdateFixture;

namespace {

// Incompressible, so that the compressed file is as long as its content.
std::string noise(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    return bytes;
}

const std::string bigPath = "/kzpnew/game/data/big.dat.kzp";

std::uint64_t bytesUnder(const fs::path& folder) {
    std::uint64_t used = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError))
            used += it->file_size(sizeError);
    }
    return used;
}

// The free space of a disk with `free` bytes free now, that takes whatever
// is written under `folder` from then on: the launcher's own temporaries and
// partial files count against it, as on a real disk.
std::function<std::uint64_t(const fs::path&)> diskWith(std::uint64_t free, fs::path folder) {
    std::uint64_t before = bytesUnder(folder);
    return [free, folder, before](const fs::path&) {
        std::uint64_t now = bytesUnder(folder);
        std::uint64_t written = now > before ? now - before : 0;
        return written < free ? free - written : 0;
    };
}

// Waits (up to 20 s) until `ready` holds.
void waitFor(const std::function<bool()>& ready) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!ready() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
}

}  // namespace

struct GameTransferWithBigFile : GameTransfer {
    const std::string content = noise(300000, 7);
    const std::string frame = zstdFrame(content);
    const std::uint64_t hash = base::hashBuffer(content.data(), content.size());
    fs::path partial() const { return update::FileInstaller::partialPath(install / "DataNew" / "big.dat", hash); }

    void SetUp() override {
        GameTransfer::SetUp();
        tree.publishGame({{"big.dat", content}, {"small.dat", "small"}});
    }

    void expectInstalledWithNothingLeftOver() {
        EXPECT_EQ(installed("big.dat"), content);
        EXPECT_EQ(installed("small.dat"), "small");
        EXPECT_FALSE(fs::exists(partial()));
        EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    }
};

TEST_P(GameTransferWithBigFile, ACutTransferIsResumedOrStartedOverAsTheServerAnswers) {
    const std::string half = std::to_string(frame.size() / 2);
    const std::string etag = ContentServer::etagOf(frame);
    struct Case {
        const char* name;
        Behaviour cut;                  // the first answer
        std::optional<Behaviour> then;  // the second; none: the file as it is
        std::string ifRange;
        int status;
    };
    Behaviour olderTag = Behaviour::of(Behaviour::Kind::Cut);
    olderTag.etag = "\"an older build\"";
    const Case cases[] = {
        {"the rest is served", Behaviour::of(Behaviour::Kind::Cut), std::nullopt, etag, 206},
        {"ranges are ignored", Behaviour::of(Behaviour::Kind::Cut), Behaviour::of(Behaviour::Kind::Whole), etag, 200},
        {"the file changed since", olderTag, std::nullopt, "\"an older build\"", 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        server.clearRequests();
        server.override(bigPath, Behaviour(c.cut).only(1));
        if (c.then)
            server.overrideNext(bigPath, *c.then);

        EXPECT_EQ(run().status, L"Done!");
        expectInstalledWithNothingLeftOver();
        auto seen = server.seen(bigPath);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].range, "");
        EXPECT_EQ(seen[1].range, "bytes=" + half + "-");  // the remainder, after the half that arrived
        EXPECT_EQ(seen[1].ifRange, c.ifRange);
        EXPECT_EQ(seen[1].status, c.status);
    }
}

TEST_P(GameTransferWithBigFile, APartialLeftByAnInterruptedRunIsContinuedByTheNext) {
    // Closed once so many bytes have arrived, however slowly they come: every
    // one of them must be kept, also those still on their way to the
    // content's thread.
    constexpr std::int64_t arrived = 8192;
    server.override(bigPath, Behaviour::trickle(1));
    Outcome closed = run({}, [&](update::Updater& updater) {
        waitFor([&] {
            update::StatusSnapshot status;
            updater.readStatus(status);
            return status.bytesReceived >= arrived;
        });
        open = false;
    });
    ASSERT_EQ(closed.status, L"Downloading big.dat...");
    ASSERT_TRUE(fs::exists(partial()));
    // A killed run also leaves its temporary file behind.
    writeText(install / "DataNew/big.dat.kzpart", "left by a killed run");

    open = true;
    server.clearOverrides();
    server.clearRequests();
    EXPECT_EQ(run().status, L"Done!");
    expectInstalledWithNothingLeftOver();
    auto seen = server.seen(bigPath);
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_EQ(seen[0].range.rfind("bytes=", 0), 0u);
    EXPECT_GE(std::stoll(seen[0].range.substr(6)), arrived);
    EXPECT_EQ(seen[0].status, 206);
}

TEST_P(GameTransferWithBigFile, ADamagedPartialStillYieldsTheListedContent) {
    server.override(bigPath, Behaviour::of(Behaviour::Kind::Cut));  // every attempt: the file fails, its bytes stay
    EXPECT_EQ(run().status, L"1 game file could not be updated.");
    ASSERT_TRUE(fs::exists(partial()));
    std::string kept = readText(partial());
    for (std::size_t i = kept.size() / 2; i < kept.size(); ++i)
        kept[i] = static_cast<char>(~kept[i]);
    writeText(partial(), kept);

    server.clearOverrides();
    EXPECT_EQ(run().status, L"Done!");
    expectInstalledWithNothingLeftOver();
}

TEST_P(GameTransferWithBigFile, PassingFailuresAreRetriedThreeTimesThenCounted) {
    struct Case {
        int failures;  // answers of 503 before the file is served; -1: every one
        std::wstring status;
        std::size_t requests;
    };
    const Case cases[] = {
        {2, L"Done!", 3},
        {3, L"Done!", 4},
        {-1, L"1 game file could not be updated.", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        fs::remove(install / "DataNew/big.dat");
        writeText(install / "DataNew/unlisted.dat", "removed only by a run that installs everything");
        server.clearRequests();
        server.override(bigPath, Behaviour::answer(503, "busy").only(c.failures));
        EXPECT_EQ(run().status, c.status);
        EXPECT_EQ(server.seen(bigPath).size(), c.requests);
        EXPECT_EQ(installed("small.dat"), "small");
        EXPECT_EQ(exists("unlisted.dat"), c.failures < 0);
    }
}

TEST_P(GameTransfer, AServerThatKeepsFailingIsNotWaitedOnForEveryFile) {
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < 4; ++i) {
        files.push_back({"f" + std::to_string(i) + ".dat", "content"});
        server.override("/kzpnew/game/data/f" + std::to_string(i) + ".dat.kzp", Behaviour::answer(500, "down"));
    }
    tree.publishGame(files);
    EXPECT_EQ(run().status, L"4 game files could not be updated.");
    // Two files use up their retries; the rest are tried once each.
    EXPECT_EQ(gameFileRequests().size(), 4u + 4u + 1u + 1u);
}

TEST_P(GameTransferWithBigFile, ClosingDuringThePauseBeforeARetryEndsTheRunAtOnce) {
    Behaviour busy = Behaviour::answer(503, "busy");
    busy.retryAfter = "60";
    server.override(bigPath, busy);
    auto start = std::chrono::steady_clock::now();
    Outcome result = run({}, [&](update::Updater&) {
        waitFor([&] { return !server.seen(bigPath).empty(); });
        open = false;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // far below the minute asked
    EXPECT_EQ(result.status, L"Downloading big.dat...");
    EXPECT_FALSE(result.gameReady);
    EXPECT_EQ(server.seen(bigPath).size(), 1u);
}

TEST_P(GameTransfer, PartialFilesNeverReachOutsideTheInstallation) {
    std::string content = noise(100000, 3);
    std::uint64_t hash = base::hashBuffer(content.data(), content.size());
    tree.publishGame({{"a.dat", content}, {"b.dat", content + "b"}});
    TempDir outside;
    writeText(outside / "linked.dat", "outside");
    writeText(outside / "hard.dat", "outside too");
    fs::create_directories(install / "DataNew");
    fs::create_symlink(outside / "linked.dat", update::FileInstaller::partialPath(install / "DataNew/a.dat", hash));
    std::string b = content + "b";
    fs::create_hard_link(outside / "hard.dat", update::FileInstaller::partialPath(
                                                   install / "DataNew/b.dat", base::hashBuffer(b.data(), b.size())));

    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(installed("a.dat"), content);
    EXPECT_EQ(installed("b.dat"), b);
    EXPECT_EQ(readText(outside / "linked.dat"), "outside");
    EXPECT_EQ(readText(outside / "hard.dat"), "outside too");
}

TEST_P(GameTransfer, PartialFilesOfOtherBuildsGoWithTheRemovalPass) {
    tree.publishGame({{"a.dat", "alpha"}});
    fs::path stale = update::FileInstaller::partialPath(install / "DataNew/a.dat", 12345);
    writeText(stale, "kept from an older build");
    writeText(install / "DataNew/gone.dat.kzpart", "left by a killed run");
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_FALSE(fs::exists(install / "DataNew/gone.dat.kzpart"));
}

TEST_F(GameContent, ContentOf2GiBAndMoreInstalls) {
    const std::uint64_t blocks = (std::uint64_t{1} << 14) + 1;  // 2^31 + 2^17 bytes of content
    auto frame = repeatedByteFrame(blocks, 'z');
    base::ContentHasher hasher;
    const std::string block(std::size_t{1} << 17, 'z');
    for (std::uint64_t b = 0; b < blocks; ++b)
        hasher.update(block.data(), block.size());
    tree.write("kzpnew/game/data/huge.dat.kzp", std::string(frame.begin(), frame.end()));
    tree.publishGame({},
                     {ContentTree::entryJson("huge.dat", hasher.digest(), static_cast<std::int64_t>(frame.size()))});

    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(fs::file_size(install / "DataNew/huge.dat"), blocks << 17);
    EXPECT_EQ(platform::hashFile(install / "DataNew/huge.dat"), hasher.digest());
}

TEST_P(GameTransfer, FilesThatCannotFitAreNotDownloaded) {
    const std::uint64_t mebibyte = 1u << 20;
    const std::string large(4 * mebibyte, '\0');  // 4 MiB of content from a few hundred bytes
    struct Case {
        const char* name;
        std::int64_t listedSize;  // the first estimate
        std::wstring status;
        std::size_t requests;
    };
    const Case cases[] = {
        // Listed 3 MiB: 3 MiB of content, and the 3 MiB received while it is written.
        {"listed sizes do not fit", 3 * mebibyte, L"Not enough disk space: 5 MB more needed.", 0},
        // Listed as the few hundred bytes it is; the frame then declares 4 MiB:
        // 3 MiB and those bytes missing.
        {"declared content does not fit", static_cast<std::int64_t>(zstdFrame(large).size()),
         L"Not enough disk space: 4 MB more needed.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tree.write("kzpnew/game/data/large.dat.kzp", zstdFrame(large));
        tree.publishGame(
            {}, {ContentTree::entryJson("large.dat", base::hashBuffer(large.data(), large.size()), c.listedSize)});
        writeText(install / "DataNew/unlisted.dat", "stays");
        freeSpace = diskWith(mebibyte, install.path());
        server.clearRequests();
        Outcome result = run();
        EXPECT_EQ(result.status, c.status);
        EXPECT_FALSE(result.gameReady);
        EXPECT_EQ(gameFileRequests().size(), c.requests);
        EXPECT_FALSE(exists("large.dat"));
        EXPECT_TRUE(exists("unlisted.dat"));
    }
    freeSpace = {};  // the same files fit on this machine's disk
    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(installed("large.dat"), large);
}

std::string contentThreadName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "ContentThread" : "InStep";
}
INSTANTIATE_TEST_SUITE_P(, GameTransfer, testing::Bool(), contentThreadName);
INSTANTIATE_TEST_SUITE_P(, GameTransferWithBigFile, testing::Bool(), contentThreadName);

namespace {

// f0.dat to f3.dat of `size` bytes each, served with `behaviour`.
std::vector<ContentTree::GameFile> fourFiles(ContentServer& server, std::size_t size, const Behaviour& behaviour) {
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < 4; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        files.push_back({name, noise(size, 10 + static_cast<std::uint64_t>(i))});
        server.override("/kzpnew/game/data/" + name + ".kzp", behaviour);
    }
    return files;
}

}  // namespace

TEST_P(GameTransfer, FourFilesTravelAtOnceAndOneThatFailsIsCounted) {
    transfersAtOnce = 4;
    std::vector<ContentTree::GameFile> files = fourFiles(server, 50000, Behaviour::gather(4));
    files.push_back({"after.dat", "taken once a slot is free"});
    tree.publishGame(files);
    tree.write("kzpnew/game/data/f2.dat.kzp", zstdFrame("not the listed content"));
    writeText(install / "DataNew/unlisted.dat", "no removal pass after a failure");

    Outcome result = run();
    EXPECT_EQ(server.mostTogether(), 4);  // all four were asked for before any was answered
    EXPECT_EQ(result.status, L"1 game file could not be updated.");
    EXPECT_FALSE(result.gameReady);
    for (int i : {0, 1, 3})
        EXPECT_EQ(installed("f" + std::to_string(i) + ".dat"), files[static_cast<std::size_t>(i)].content);
    EXPECT_FALSE(exists("f2.dat"));
    EXPECT_EQ(installed("after.dat"), "taken once a slot is free");
    EXPECT_TRUE(exists("unlisted.dat"));
}

TEST_P(GameTransfer, FilesInFlightTogetherShareTheirConnectionsAndFillTheBar) {
    transfersAtOnce = 4;
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < 24; ++i)
        files.push_back({"sub\\f" + std::to_string(i) + ".dat", noise(20000 + 1000 * static_cast<std::size_t>(i), 50)});
    tree.publishGame(files);
    Outcome result = run();
    EXPECT_EQ(result.status, L"Done!");
    EXPECT_EQ(result.progress, 100.0f);
    for (const auto& file : files)
        EXPECT_EQ(installed("sub/" + file.path.substr(4)), file.content);
    EXPECT_LE(server.connections(), 4 + 1);  // one transfer at a time for the manifests first
}

TEST_P(GameTransfer, ClosingEndsEveryTransferInFlight) {
    transfersAtOnce = 4;
    tree.publishGame(fourFiles(server, 100000, Behaviour::trickle(20)));
    auto start = std::chrono::steady_clock::now();
    Outcome result = run({}, [&](update::Updater&) {
        waitFor([&] { return gameFileRequests().size() == 4; });  // every one under way
        open = false;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // not the 125 s each trickle would take
    EXPECT_FALSE(result.gameReady);
    for (int i = 0; i < 4; ++i)
        EXPECT_FALSE(exists("f" + std::to_string(i) + ".dat"));
    EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
}

TEST_P(GameTransfer, APathListedTwiceIsInstalledOnce) {
    transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;  // as shipped: the copies would travel side by side
    const std::string readme = noise(200000, 31);
    const std::uint64_t readmeHash = base::hashBuffer(readme.data(), readme.size());
    const auto readmeSize = static_cast<std::int64_t>(zstdFrame(readme).size());
    tree.publishGame({{"readme.txt", readme}, {"sub\\x.bin", "x"}},
                     {ContentTree::entryJson("readme.txt", readmeHash, readmeSize),
                      ContentTree::entryJson("sub/x.bin", base::hashBuffer("x", 1), 10)});
    writeText(install / "DataNew/readme.txt", "stale");
    // The first answer is cut: a second transfer of the same file would
    // still be on its way when the first tries again.
    server.override("/kzpnew/game/data/readme.txt.kzp", Behaviour::of(Behaviour::Kind::Cut).only(1));

    EXPECT_EQ(run().status, L"Done!");
    EXPECT_EQ(installed("readme.txt"), readme);
    EXPECT_EQ(installed("sub/x.bin"), "x");
    EXPECT_EQ(server.seen("/kzpnew/game/data/sub/x.bin.kzp").size(), 1u);
    EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    std::string log = logText();
    EXPECT_NE(log.find("Ignored: readme.txt: listed again\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Ignored: sub/x.bin: listed again\n"), std::string::npos) << log;
}

TEST_P(GameTransfer, ABodyLongerThanListedIsNotFetched) {
    // 32 MiB of frame served for a file listed at 2 KB.
    std::string content(32u << 20, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {  // incompressible
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        std::memcpy(content.data() + i, &state, 8);
    }
    const std::string path = "/kzpnew/game/data/long.dat.kzp";
    tree.write("kzpnew/game/data/long.dat.kzp", zstdFrame(content));
    tree.publishGame({{"small.dat", "small"}},
                     {ContentTree::entryJson("long.dat", base::hashBuffer(content.data(), content.size()), 2048)});
    struct Case {
        const char* name;
        Behaviour::Kind kind;
    };
    for (const Case& c : {Case{"its length announced", Behaviour::Kind::Sized},
                          Case{"no length announced", Behaviour::Kind::Chunked}}) {
        SCOPED_TRACE(c.name);
        Behaviour served = Behaviour::of(c.kind);
        served.etag = "\"long\"";  // spares the server hashing the whole body for each request
        server.override(path, served);
        Outcome result = run();
        EXPECT_EQ(result.status, L"1 game file could not be updated.");
        EXPECT_FALSE(exists("long.dat"));
        EXPECT_EQ(installed("small.dat"), "small");
        // No more than what the connection held when the launcher stopped reading.
        EXPECT_LT(server.sent(path), content.size() / 2);
    }
    EXPECT_NE(logText().find("Failed: long.dat: longer than its listed size\n"), std::string::npos) << logText();
}

// Outside a signed release the listed size is a hint for the bars: a body
// somewhat larger installs, counted as large as it is.
TEST_P(GameTransfer, AListedSizeIsOnlyAHintOutsideASignedRelease) {
    const std::string small = "a game file of some thirty-eight bytes";
    const std::string large = noise(2u << 20, 61);
    const auto largeFrame = static_cast<std::int64_t>(zstdFrame(large).size());
    struct Case {
        const char* name;
        const std::string& content;
        std::int64_t listed;
        Behaviour::Kind served;
    };
    const Case cases[] = {
        {"listed 5, its length announced", small, 5, Behaviour::Kind::Sized},
        {"listed 5, no length announced", small, 5, Behaviour::Kind::Chunked},
        // Beyond 64 KiB more, within an eighth of the listed size.
        {"a large file listed a tenth short", large, largeFrame - largeFrame / 10, Behaviour::Kind::Sized},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(install / "DataNew");
        tree.write("kzpnew/game/data/f.dat.kzp", zstdFrame(c.content));
        tree.publishGame(
            {{"g.dat", "beside it"}},
            {ContentTree::entryJson("f.dat", base::hashBuffer(c.content.data(), c.content.size()), c.listed)});
        server.override("/kzpnew/game/data/f.dat.kzp", Behaviour::of(c.served));
        writeText(install / "DataNew/unlisted.dat", "removed once every file is in");
        Outcome result = run();
        EXPECT_EQ(result.status, L"Done!") << logText();
        EXPECT_TRUE(result.gameReady);
        EXPECT_EQ(result.progress, 100.0f);
        EXPECT_LE(result.fileProgress, 100.0f);
        EXPECT_EQ(installed("f.dat"), c.content);
        EXPECT_FALSE(exists("unlisted.dat"));
    }
}

// A frame that declares more content than its body could ever decode to is
// no game file: it fails alone, and its claim needs no disk space.
TEST_P(GameTransfer, AFrameThatDeclaresMoreThanItsBodyCanHoldFailsAlone) {
    std::vector<std::uint8_t> frame = repeatedByteFrame(1, 'z');
    const std::uint64_t tebibyte = std::uint64_t{1} << 40;
    for (int i = 0; i < 8; ++i)
        frame[6 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tebibyte >> (8 * i));
    tree.write("kzpnew/game/data/huge.dat.kzp", std::string(frame.begin(), frame.end()));
    tree.publishGame({{"ok.dat", "installed beside it"}}, {ContentTree::entryJson("huge.dat", 1, 20)});
    Outcome result = run();
    EXPECT_EQ(result.status, L"1 game file could not be updated.");
    EXPECT_EQ(installed("ok.dat"), "installed beside it");
    EXPECT_FALSE(exists("huge.dat"));
    EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    EXPECT_NE(
        logText().find("Failed: huge.dat: larger than a game file may be (its frame declares 1099511627776 bytes)\n"),
        std::string::npos)
        << logText();
}

TEST_P(GameTransfer, TheDiskSpaceCheckCountsWhatCanBeInFlightAndTheRunsOwnBytes) {
    transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;
    const std::size_t mebibyte = 1u << 20;
    // One large file among small ones: its overlap (compressed bytes beside
    // the content) counts once, not once per transfer.
    std::vector<ContentTree::GameFile> files = {{"large.dat", noise(8 * mebibyte, 41)}};
    for (int i = 0; i < 6; ++i)
        files.push_back({"small" + std::to_string(i) + ".dat", noise(64 * 1024, 50 + static_cast<std::uint64_t>(i))});
    tree.publishGame(files);
    const std::string large = zstdFrame(files[0].content);
    const std::uint64_t largeHash = base::hashBuffer(files[0].content.data(), files[0].content.size());
    for (bool resumed : {false, true}) {
        SCOPED_TRACE(resumed ? "half of the large file kept by an earlier run" : "a fresh install");
        fs::remove_all(install / "DataNew");
        // 17 MiB free: 8.4 MiB of content, and at most 8.2 MiB received
        // beside it, fit. What is written takes from the free space: the
        // bytes kept and the run's own temporaries too.
        freeSpace = diskWith(17 * mebibyte, install.path());
        if (resumed) {
            writeText(update::FileInstaller::partialPath(install / "DataNew/large.dat", largeHash),
                      "kzpartial 1\n" + ContentServer::etagOf(large) + "\n" + large.substr(0, large.size() / 2));
        }
        EXPECT_EQ(run().status, L"Done!") << logText();
        for (const auto& file : files)
            EXPECT_TRUE(installed(file.path) == file.content) << file.path;
    }
}

TEST_P(GameTransfer, TheDiskSpaceCheckCountsLargeFilesOnlyAsManyAsTravelAtOnce) {
    transfersAtOnce = update::UpdateSettings{}.transfersAtOnce;
    const std::size_t mebibyte = 1u << 20;
    // Six large files, at most four in flight whatever the protocol: 12 MiB
    // of content and 8 MiB received beside it fit in 22 MiB; six overlaps
    // would not.
    std::vector<ContentTree::GameFile> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(
            {"large" + std::to_string(i) + ".dat", noise(2 * mebibyte, 70 + static_cast<std::uint64_t>(i))});
    tree.publishGame(files);
    freeSpace = diskWith(22 * mebibyte, install.path());
    EXPECT_EQ(run().status, L"Done!") << logText();
    for (const auto& file : files)
        EXPECT_TRUE(installed(file.path) == file.content) << file.path;
}

// On a disk of SMALL_DISK bytes (scripts/small-disk.sh), where every
// temporary folder of this process lies.
struct SmallDisk : UpdateFixture {
    void SetUp() override {
        if (!std::getenv("SMALL_DISK"))
            GTEST_SKIP() << "runs on a small disk of its own (scripts/small-disk.sh)";
        UpdateFixture::SetUp();
    }
};

TEST_F(SmallDisk, AWriteThatFindsTheDiskFullAsksForSpaceAndKeepsTheOldFile) {
    const std::uint64_t disk = std::stoull(std::getenv("SMALL_DISK"));
    // Content larger than the whole disk, from a frame of a few hundred
    // bytes; the space looked like enough when checked (something else
    // filled the disk since).
    const std::string content(static_cast<std::size_t>(disk) + (1u << 20), 'z');
    const std::string frame = zstdFrame(content);
    tree.write("kzpnew/game/data/big.dat.kzp", frame);
    tree.publishGame({{"small.dat", "small"}},
                     {ContentTree::entryJson("big.dat", base::hashBuffer(content.data(), content.size()),
                                             static_cast<std::int64_t>(frame.size()))});
    writeText(install / "DataNew/big.dat", "the old content");
    writeText(install / "DataNew/unlisted.dat", "stays");
    freeSpace = [](const fs::path&) { return UINT64_MAX; };

    Outcome result = run();
    EXPECT_EQ(result.status.rfind(L"Not enough disk space: ", 0), 0u);
    EXPECT_FALSE(result.gameReady);
    EXPECT_EQ(installed("big.dat"), "the old content");
    EXPECT_TRUE(exists("unlisted.dat"));
    EXPECT_TRUE(temporariesUnder(install / "DataNew").empty());
    EXPECT_NE(logText().find("Failed: big.dat: no space: the disk is full\n"), std::string::npos) << logText();
}

// What earlier runs left of other content (another release's partial file
// and patch assembly, a temporary) fills the disk: it goes, and what this
// release's file kept stays and is continued.
TEST_F(SmallDisk, LeftoversOfOtherContentMakeRoomWhenTheDiskIsShort) {
    const std::string content = noise(512u << 10, 81);
    const std::string frame = zstdFrame(content);
    const std::uint64_t hash = base::hashBuffer(content.data(), content.size());
    tree.publishGame({{"f.dat", content}});
    const fs::path target = install / "DataNew" / "f.dat";
    const std::string half = frame.substr(0, frame.size() / 2);
    writeText(update::FileInstaller::partialPath(target, hash),
              "kzpartial 1\n" + ContentServer::etagOf(frame) + "\n" + half);
    const std::vector<fs::path> leftovers = {update::FileInstaller::partialPath(target, hash + 1),
                                             update::assemblyPath(target, hash + 2),
                                             install / "DataNew" / "gone.dat.kzpart"};
    // All but a little of the disk: too little for the rest of the file and
    // its content beside it.
    const std::uint64_t free = fs::space(install.path()).available;
    writeText(leftovers[0], std::string(4096, 'p'));
    writeText(leftovers[2], std::string(4096, 't'));
    writeText(leftovers[1], std::string(static_cast<std::size_t>(free - (256u << 10)), 'a'));

    EXPECT_EQ(run().status, L"Done!") << logText();
    EXPECT_TRUE(installed("f.dat") == content);
    for (const fs::path& leftover : leftovers)
        EXPECT_FALSE(fs::exists(leftover)) << leftover;
    auto seen = server.seen("/kzpnew/game/data/f.dat.kzp");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].range, "bytes=" + std::to_string(half.size()) + "-");
}

// A small body makes no partial file unless its attempt ends without it
// installed; one that outgrows FileInstaller::unkeptBytes makes one as before.
TEST(FileInstallerKeeping, ASmallBodyIsKeptOnDiskOnlyWhenItsAttemptFails) {
    struct Case {
        const char* name;
        std::size_t size;
        net::StreamEnd end;
        bool partialWhileArriving;
        bool partialAfter;
        bool installed;
    };
    const Case cases[] = {
        {"small, arrived whole", 20000, net::StreamEnd::Complete, false, false, true},
        {"small, cut short", 20000, net::StreamEnd::Transient, false, true, false},
        {"small, its window closed", 20000, net::StreamEnd::Aborted, false, true, false},
        {"larger than kept in memory", 3 * update::FileInstaller::unkeptBytes, net::StreamEnd::Complete, true, false,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        const std::string content = noise(c.size, 3);
        const std::string body = zstdFrame(content);
        update::FileInstaller::Request request;
        request.target = folder / "f.dat";
        request.hash = base::hashBuffer(content.data(), content.size());
        request.listedBytes = request.maxBytes = body.size();
        request.noPartialThere = true;
        const fs::path partial = update::FileInstaller::partialPath(request.target, request.hash);

        update::FileInstaller installer;
        update::FileInstaller::Outcome ended;
        ASSERT_TRUE(installer.begin(request, ended));
        ASSERT_TRUE(installer.sink().begin(net::Reply{200, 0, "\"an-etag\"", static_cast<std::int64_t>(body.size())}));
        // What arrives before the end: all of it, or for a cut, most of it.
        const std::size_t sent = c.end == net::StreamEnd::Complete ? body.size() : body.size() - 100;
        for (std::size_t at = 0; at < sent; at += 16384)
            ASSERT_TRUE(installer.sink().write(reinterpret_cast<const std::uint8_t*>(body.data()) + at,
                                               std::min<std::size_t>(16384, sent - at)));
        EXPECT_EQ(fs::exists(partial), c.partialWhileArriving);
        net::StreamResult result;
        result.end = c.end;
        result.httpStatus = 200;
        update::FileInstaller::Outcome attempt = installer.finish(result);
        EXPECT_EQ(attempt.result == update::FileInstaller::Result::Installed, c.installed) << attempt.why;
        EXPECT_EQ(fs::exists(partial), c.partialAfter);
        if (c.partialAfter) {
            // The next attempt goes on from every byte that arrived.
            request.noPartialThere = false;
            ASSERT_TRUE(installer.begin(request, ended));
            EXPECT_EQ(installer.resumeFrom().offset, static_cast<std::int64_t>(sent));
            EXPECT_EQ(installer.resumeFrom().validator, "\"an-etag\"");
            installer.drop();
        }
    }
}
