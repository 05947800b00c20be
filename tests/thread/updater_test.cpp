#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "platform/log.h"
#include "base/text.h"
#include "net/downloader.h"
#include "support/temp_dir.h"
#include "update/updater.h"

namespace {

struct UpdaterTest : testing::Test {
    std::atomic<bool> open{true};
    net::Downloader downloader{std::span<const std::uint8_t>()};

    TempDir folder;

    // Nothing answers on this port: the stages fail at once, and nothing
    // leaves this machine.
    update::UpdateSettings settings() const {
        return update::UpdateSettings{"v-test", "https://127.0.0.1:9/launcher/", "https://127.0.0.1:9/game/",
                                      folder / "Launcher"};
    }
    update::Updater::Links links(std::function<void(update::StageContext&)> news = {}) {
        return update::Updater::Links{open, downloader, std::move(news), settings()};
    }

    // What a stage is given, for the tests that call its parts on this thread.
    update::ProgressReporter report;
    const update::UpdateSettings stageSettings = settings();
    update::StageContext context{downloader, stageSettings, report, open};
};

}  // namespace

TEST_F(UpdaterTest, ProgressCallbacksDivideInSinglePrecisionAndNeverClamp) {
    struct Case {
        std::int64_t total;
        std::int64_t now;
        float progress;
    };
    const Case cases[] = {
        {0, 0, 0.0f},     {0, 5, 500.0f},     {-3, 2, 200.0f},
        {200, 50, 25.0f}, {100, 150, 150.0f}, {3, 1, 1.0f / 3.0f * 100.0f},
        {1, 1, 100.0f},
    };
    update::TransferBar whole{context};
    for (const auto& c : cases) {
        EXPECT_EQ(update::TransferBar::onProgress(&whole, c.total, c.now), net::TransferVerdict::GoOn);
        EXPECT_EQ(report.snapshot().progress, c.progress) << c.total << " " << c.now;
    }

    // The game download pass: 100 of 400 listed bytes installed, and half of
    // a 50-byte file in flight; the speed line counts what arrived and what is
    // still to come.
    update::StatusSnapshot snapshot;
    report.showGameDownload(true, 400);
    report.gameProgress({100 + 25, 400}, 25, update::ProgressReporter::Share{25, 50});
    report.read(snapshot);
    EXPECT_EQ(snapshot.progress, 31.25f);
    EXPECT_EQ(snapshot.fileProgress, 50.0f);
    EXPECT_TRUE(snapshot.downloadingGame);
    EXPECT_EQ(snapshot.bytesReceived, 25);
    EXPECT_EQ(snapshot.bytesLeft, 275);
    // Every pending file listed with size 0.
    report.gameProgress({0 + 7, 0}, 7, update::ProgressReporter::Share{7, 0});
    EXPECT_EQ(report.snapshot().progress, 700.0f);
    EXPECT_EQ(report.snapshot().fileProgress, 700.0f);
    // Another file's transfer moves the total bar only; a transfer starting
    // over (fewer bytes than before) takes nothing from the bytes received.
    report.gameProgress({8, 0}, -3, std::nullopt);
    report.read(snapshot);
    EXPECT_EQ(snapshot.progress, 800.0f);
    EXPECT_EQ(snapshot.fileProgress, 700.0f);
    EXPECT_EQ(snapshot.bytesReceived, 32);
    report.showGameDownload(false, 0);
    report.read(snapshot);
    EXPECT_FALSE(snapshot.downloadingGame);
    EXPECT_EQ(snapshot.bytesReceived, 0);

    // The third of four news downloads fills the third quarter.
    update::TransferBar third{context, 2 * 25.0f, 25.0f};
    update::TransferBar::onProgress(&third, 100, 50);
    EXPECT_EQ(report.snapshot().progress, 62.5f);
    update::TransferBar::onProgress(&third, 0, 0);
    EXPECT_EQ(report.snapshot().progress, 50.0f);
}

TEST_F(UpdaterTest, CallbacksAbortWith42OnceTheWindowIsClosed) {
    update::TransferBar whole{context};
    update::TransferBar firstQuarter{context, 0.0f, 25.0f};
    open = false;
    EXPECT_EQ(context.transferVerdict(), net::TransferVerdict::Stop);
    EXPECT_EQ(update::TransferBar::onProgress(&whole, 10, 1), net::TransferVerdict::Stop);
    EXPECT_EQ(update::TransferBar::onProgress(&firstQuarter, 10, 1), net::TransferVerdict::Stop);
    // The value is still published before the abort.
    EXPECT_EQ(report.snapshot().progress, 2.5f);
}

TEST_F(UpdaterTest, SetStatusResetsProgressAndSetStatusTextKeepsIt) {
    report.gameProgress({1, 8}, 1, update::ProgressReporter::Share{1, 4});
    report.setStatusText(L"Downloading a.dat...");
    EXPECT_EQ(report.snapshot().text, L"Downloading a.dat...");
    EXPECT_EQ(report.snapshot().progress, 12.5f);
    report.setStatus(L"Checking for game updates...");
    EXPECT_EQ(report.snapshot().text, L"Checking for game updates...");
    EXPECT_EQ(report.snapshot().progress, 0.0f);
    EXPECT_EQ(report.snapshot().fileProgress, 25.0f);
}

// The window looks at the worker's texts and figures at its own pace; only a
// flag (links, news, Play) has it look at once.
TEST_F(UpdaterTest, OnlyAFlagWakesTheWindow) {
    std::atomic<int> wakes{0};
    update::ProgressReporter reporter(nullptr, [&] { ++wakes; });
    reporter.setStatus(L"Checking for game updates...");
    reporter.setStatusText(L"Downloading a.dat...");
    reporter.setProgress(10.0f);
    reporter.showGameDownload(true, 100);
    reporter.gameProgress({1, 8}, 1, update::ProgressReporter::Share{1, 4});
    EXPECT_EQ(wakes, 0);
    reporter.markLauncherReady();
    reporter.markNewsReady();
    std::thread worker([&] { reporter.markGameReady(); });
    worker.join();
    EXPECT_EQ(wakes, 3);
}

TEST_F(UpdaterTest, WorkerRunsTheNewsStageOnItsOwnThreadWhileTheWindowIsOpen) {
    std::atomic<bool> ran{false};
    std::thread::id worker;
    {
        update::Updater updater(links([&](update::StageContext& stage) {
            worker = std::this_thread::get_id();
            stage.report.markNewsReady();
            ran = true;
        }));
    }
    EXPECT_TRUE(ran);
    EXPECT_NE(worker, std::this_thread::get_id());

    open = false;
    ran = false;
    {
        update::Updater updater(links([&](update::StageContext&) { ran = true; }));
    }
    EXPECT_FALSE(ran);
}

TEST_F(UpdaterTest, AStageThatThrowsLeavesAStatusInsteadOfEndingTheProcess) {
    update::Updater updater(links([&](update::StageContext&) { throw std::runtime_error("disk on fire"); }));
    updater.waitForWorker();
    EXPECT_EQ(updater.status().text, L"Update stopped by an unexpected error.");
    EXPECT_FALSE(updater.status().gameReady);
}

// The readers take the whole status under the lock while the worker
// publishes; the thread sanitizer checks the discipline.
TEST_F(UpdaterTest, StatusReadersAndWorkerWritersShareOneLock) {
    std::atomic<bool> writing{true};
    update::Updater updater(links([&](update::StageContext& stage) {
        update::TransferBar firstQuarter{stage, 0.0f, 25.0f};
        for (int i = 0; i < 20000 && stage.open(); ++i) {
            stage.report.setStatus(L"Checking...");
            update::TransferBar::onProgress(&firstQuarter, 100, i % 100);
            stage.report.setStatusText(L"Downloading " + std::to_wstring(i) + L"...");
        }
        stage.report.markNewsReady();
        writing = false;
    }));
    update::StatusSnapshot snapshot;  // as the main loop reads it
    while (writing) {
        {
            update::StatusSnapshot status = updater.status();
            std::wstring text = status.text;
            EXPECT_TRUE(text.empty() || text.back() == L'.');  // every text is whole
            EXPECT_GE(status.progress, 0.0f);
        }
        updater.readStatus(snapshot);
        EXPECT_TRUE(snapshot.text.empty() || snapshot.text.back() == L'.');
    }
    EXPECT_TRUE(updater.status().newsReady);
}

TEST_F(UpdaterTest, DestructorLogsThenWaitsForTheWorkerToNoticeTheClosedWindow) {
    TempDir dir;
    Logger logger(base::wideFromPath(dir / "Log.txt"));
    std::atomic<bool> inStage{false};
    update::Updater::Links withLog = links([&](update::StageContext& stage) {
        inStage = true;
        // A long transfer: the progress callback aborts it once the window closes.
        update::TransferBar whole{stage};
        while (update::TransferBar::onProgress(&whole, 0, 1) == net::TransferVerdict::GoOn)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    withLog.logger = &logger;
    auto* updater = new update::Updater(std::move(withLog));
    while (!inStage)
        std::this_thread::yield();
    open = false;
    delete updater;
    // The statuses the worker showed, then the destruction line, last.
    std::string log = readText(dir / "Log.txt");
    EXPECT_EQ(log.rfind("Status: ", 0), 0u) << log;
    const std::string last = "\nDestroying Updater...\n";
    EXPECT_EQ(log.find("Destroying"), log.size() - last.size() + 1) << log;
}

TEST(RetryPause, DoublesWithJitterAndHonoursWhatTheServerAsksUpToItsCap) {
    using std::chrono::milliseconds;
    const update::RetryRule rule;  // as shipped: 1 s, 2 s, 4 s; a server may ask up to a minute
    struct Case {
        int retry;
        std::int64_t asked;
        double random;
        milliseconds pause;
    };
    const Case cases[] = {
        {1, -1, 0.0, milliseconds(500)},
        {1, -1, 0.5, milliseconds(1000)},
        {1, -1, 0.999, milliseconds(1499)},
        {2, -1, 0.5, milliseconds(2000)},
        {3, -1, 0.0, milliseconds(2000)},
        {3, -1, 0.999, milliseconds(5996)},
        {1, 0, 0.9, milliseconds(0)},
        {2, 5, 0.9, milliseconds(5000)},
        {1, 60, 0.1, milliseconds(60000)},
        {1, 3600, 0.1, milliseconds(60000)},
        {1, INT64_MAX, 0.1, milliseconds(60000)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(update::retryPause(rule, c.retry, c.asked, c.random), c.pause)
            << "retry " << c.retry << ", asked " << c.asked << ", random " << c.random;
}
