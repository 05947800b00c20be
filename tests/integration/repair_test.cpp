// Repair and rolling verification through the Updater, against the local
// HTTPS content server: a file changed with its size and times put back, as
// no stamp shows, is found at once by Repair (the window's control or
// --repair) and, without asking, by the rolling verification after "Done!".
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/text.h"
#include "content/manifest.h"
#include "platform/file.h"
#include "support/install_records.h"
#include "support/update_fixture.h"
#include "ui/main_loop.h"
#include "ui/renderer.h"
#include "ui/window.h"
#include "update/game/install_state.h"
#include "update/status_text.h"

namespace fs = std::filesystem;
using platform::WindowEvent;
using update::InstallRecord;
using update::InstallState;

namespace {

const std::string alpha = "alpha content, read again";

struct Repair : UpdateFixture {
    void SetUp() override {
        UpdateFixture::SetUp();
        tree.publishGame({{"VelLauncher.exe", "starter"}, {"a.dat", alpha}, {"maps\\b.dat", "beta"}});
    }

    // a.dat rewritten with other bytes of its size and its modification time
    // put back (touch -r).
    void touchR() {
        const fs::path file = install / "DataNew" / "a.dat";
        const fs::file_time_type before = fs::last_write_time(file);
        writeText(file, std::string(alpha.size(), 'X'));
        fs::last_write_time(file, before);
    }

    // touchR, then a.dat's record made to match its stamp as it is now, as
    // when the change time was set back too (Windows allows it) or the drive
    // keeps none (FAT, exFAT): the quick start counts the file current
    // without reading it.
    void changeUnseen() {
        touchR();
        const fs::path stateFile = install / settings().installState;
        {
            InstallState state(stateFile);
            state.load();
            ASSERT_TRUE(state.vouches());
            const base::Hash128 key = InstallState::keyOf(content::listedForm(L"a.dat"));
            ASSERT_NE(state.find(key), nullptr);
            InstallRecord record = *state.find(key);
            for (const platform::StampedEntry& entry : platform::folderStamps(install / "DataNew"))
                if (entry.name == "a.dat" && entry.stamp)
                    record.changed = entry.stamp->changed;
            state.record(record);
            ASSERT_TRUE(state.save());
        }
        recordedLater(stateFile);
    }

    // Waits until the log holds `line`, or 20 s have passed.
    bool logged(const std::string& line) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (logText().find(line) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
    // Waits until the status reads `text`, or 20 s have passed.
    static bool statusReads(const update::Updater& updater, const std::wstring& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (updater.status().text != text) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }
};

}  // namespace

TEST_F(Repair, ATouchRChangeIsFoundByTheNextStartWhereTheListingGivesAChangeTime) {
    ASSERT_EQ(run().status, L"Done!");
    recordedLater(install / settings().installState);
    touchR();
    ASSERT_EQ(run().status, L"Done!");  // the change time differs from the record's: read
    EXPECT_EQ(installed("a.dat"), alpha);
}

TEST_F(Repair, TheWindowsControlFindsAChangeNoStampShowsAndRepairsIt) {
    CurrentDir cwd(install.path());
    ui::Window window(L"KestrelonLauncherTest", L"Kestrelon Launcher Test", nullptr, platform::WindowKind::Headless);
    std::unique_ptr<update::Updater> updater;
    ui::UiActions actions;
    actions.repair = [&] { updater->requestRepair(); };
    ui::Renderer renderer(window, actions);
    updater =
        std::make_unique<update::Updater>(update::Updater::Links{window.open, downloader, {}, settings(), &logger});
    updater->waitForWorker();
    ASSERT_EQ(updater->status().text, L"Done!");
    // This window's rolling verification has read every file: it is not what
    // finds the change below.
    ASSERT_TRUE(logged("Rolling verification: every file read again"));
    changeUnseen();

    update::StatusSnapshot status;
    updater->readStatus(status);
    ASSERT_TRUE(status.repairOffered);
    window.native().post({WindowEvent::Type::MouseMove, 996, 537});
    ui::runLoopPass(window, renderer, status);
    window.native().post({WindowEvent::Type::LeftButtonDown});
    window.native().post({WindowEvent::Type::LeftButtonUp});
    ui::runLoopPass(window, renderer, status);
    updater->waitForWorker();

    EXPECT_EQ(installed("a.dat"), alpha);
    status = updater->status();
    EXPECT_EQ(status.text, update::statusText::repairDone);
    EXPECT_TRUE(status.gameReady);
    EXPECT_TRUE(status.repairOffered);
    EXPECT_NE(logText().find("Repair: every game file is read, as asked"), std::string::npos) << logText();
    EXPECT_TRUE(window.open);
}

TEST_F(Repair, TheRepairFlagReadsEveryFileAtStart) {
    ASSERT_EQ(run().status, L"Done!");
    changeUnseen();
    {
        CurrentDir cwd(install.path());
        update::Updater::Links links{open, downloader, {}, settings(), &logger};
        links.repairAtStart = true;
        update::Updater updater(std::move(links));
        updater.waitForWorker();
        EXPECT_EQ(updater.status().text, L"Done!");
    }
    EXPECT_EQ(installed("a.dat"), alpha);
    EXPECT_NE(logText().find("Repair: every game file is read this start (--repair)"), std::string::npos);
}

TEST_F(Repair, RollingVerificationFindsTheChangeWithoutBeingAskedAndSaysSo) {
    ASSERT_EQ(run().status, L"Done!");
    changeUnseen();
    CurrentDir cwd(install.path());
    update::Updater updater(update::Updater::Links{open, downloader, {}, settings(), &logger});
    updater.waitForWorker();
    // The quick start did not read it...
    ASSERT_EQ(updater.status().text, L"Done!");
    // ...the rolling verification did, and the game stage replaced it.
    ASSERT_TRUE(statusReads(updater, update::statusText::repairedChanged(1))) << logText();
    updater.waitForWorker();
    EXPECT_EQ(installed("a.dat"), alpha);
    EXPECT_TRUE(updater.status().gameReady);
    EXPECT_NE(logText().find("Rolling verification: DataNew/a.dat is not as installed; repairing"), std::string::npos)
        << logText();
}

TEST_F(Repair, ClosingWhileTheRollingVerificationReadsEndsTheWorkerAndKeepsTheState) {
    tree.publishGame({{"VelLauncher.exe", "starter"}, {"large.dat", std::string(24u << 20, 'L')}, {"a.dat", alpha}});
    ASSERT_EQ(run().status, L"Done!");
    {
        CurrentDir cwd(install.path());
        update::Updater updater(update::Updater::Links{open, downloader, {}, settings(), &logger});
        ASSERT_TRUE(logged(" files to read again, those read longest ago first")) << logText();
        open = false;  // Play, or the close mark
    }
    InstallState state(install / settings().installState);
    state.load();
    EXPECT_TRUE(state.vouches());
    EXPECT_GE(state.size(), 2u);  // large.dat and a.dat
    EXPECT_EQ(installed("a.dat"), alpha);
}
