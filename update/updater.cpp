#include "update/updater.h"

#include <exception>

#include "platform/file.h"
#include "platform/log.h"
#include "platform/thread_priority.h"
#include "update/game/game_update.h"
#include "update/game/install_state.h"
#include "update/game/rolling_check.h"
#include "update/self_update.h"
#include "update/status_text.h"

namespace update {

Updater::Updater(Links links_) : links(std::move(links_)) {
    removeOldLauncher(links.settings.executable);
    thread = std::thread([this] { run(); });
}

Updater::~Updater() {
    report.silence();  // whatever the worker still does, the destruction lines end the log
    if (links.logger)
        links.logger->log("Destroying Updater...");
    {
        std::lock_guard<std::mutex> lock(control);
        ending = true;
    }
    controlChanged.notify_all();
    if (thread.joinable())
        thread.join();
}

void Updater::waitForWorker() {
    std::unique_lock<std::mutex> lock(control);
    controlChanged.wait(lock, [this] { return offered && !repairAsked; });
}

void Updater::requestRepair() {
    {
        std::lock_guard<std::mutex> lock(control);
        if (!waiting)
            return;  // a run or a repair is on: it is the check asked for
        repairAsked = true;
    }
    controlChanged.notify_all();
}

void Updater::offerRepair() {
    // Requests are taken before the control shows: a click on it is never lost.
    {
        std::lock_guard<std::mutex> lock(control);
        waiting = true;
    }
    report.offerRepair();
    {
        std::lock_guard<std::mutex> lock(control);
        offered = true;
    }
    controlChanged.notify_all();
}

bool Updater::mustGiveWay() const {
    return !links.windowOpen.load() || repairAsked.load() || ending.load();
}

void Updater::run() {
    // A kill while the launcher, the state file or the journal of an update's
    // final phase was being written leaves a temporary beside it that nothing
    // else would ever remove. Swept here, off the window's thread, before the
    // state is read.
    platform::removeTemporariesOf(links.settings.executable);
    platform::removeTemporariesOf(links.settings.releaseState);
    platform::removeTemporariesOf(links.settings.placingJournal);
    platform::removeTemporariesOf(links.settings.installState);
    {
        // Gone before the rolling verification reads the install state again:
        // one copy of its records at a time.
        StageContext stage(links.downloader, links.settings, report, links.windowOpen);
        if (links.repairAtStart) {
            stage.fullCheck = true;
            report.log("Repair: every game file is read this start (--repair)");
        }
        runStages(stage, true);
    }
    // What follows is done only while the window waits: support, and the
    // benchmarks, read the run's end from here.
    report.log("Run: ended; the launcher waits for the player");
    waitForWindow();
}

void Updater::runStages(StageContext& stage, bool withNews) {
    // Nothing thrown on the worker may end the process: the window stays, and
    // says that the update stopped.
    try {
        checkLauncherUpdate(stage);
        if (!stage.open())
            return;
        if (stage.release.refused()) {
            // Nothing the server offers is trusted; what is installed still plays.
            playInstalledGame(stage);
            return;
        }
        if (withNews && links.newsStage)
            links.newsStage(stage);
        if (!stage.open())
            return;
        updateGame(stage);
        if (stage.release.refused())
            playInstalledGame(stage);
    } catch (...) {
        try {
            report.setStatusText(statusText::unexpectedFailure);
        } catch (...) {
        }
    }
}

void Updater::waitForWindow() {
    // Files read again since this moment are done for this window; the rest
    // are read at the next start's rolling verification, oldest first.
    const std::int64_t roundStart = InstallState::nanosecondsNow();
    bool roundDone = false;
    int repairedThisWindow = 0;  // files the rolling verification found changed
    // Only a game this window saw checked to its end is verified: after a
    // failure (the server out of reach, say) nothing could be repaired.
    bool current = endedDone();
    offerRepair();
    for (;;) {
        if (!links.windowOpen.load() || ending.load())
            return;
        if (repairAsked.load()) {
            current = repairGame(true, 0);
            continue;
        }
        if (!roundDone && current) {
            const RollingEnd end = verifyInBackground(roundStart);
            if (end.why == RollingEnd::Why::Changed)
                current = repairGame(false, ++repairedThisWindow);
            else if (end.why != RollingEnd::Why::GaveWay)
                roundDone = true;
            continue;
        }
        std::unique_lock<std::mutex> lock(control);
        controlChanged.wait(lock, [this] { return repairAsked.load() || ending.load(); });
    }
}

RollingEnd Updater::verifyInBackground(std::int64_t roundStart) {
    RollingEnd end;
    end.why = RollingEnd::Why::NoState;  // whatever fails here is tried again at the next start
    auto log = [this](const std::string& line) { report.log("{}", line); };
    try {
        // A thread of its own: Linux lets no thread take its CPU priority
        // back, and a repair after it must not run at background priority.
        std::thread rolling([&] {
            try {
                platform::BackgroundPriority low;
                InstallState state(links.settings.installState, log);
                state.load();
                end = verifyRolling(
                    state, roundStart, [this] { return mustGiveWay(); }, log);
            } catch (...) {
                end.why = RollingEnd::Why::NoState;
            }
        });
        rolling.join();
    } catch (...) {
    }
    return end;
}

bool Updater::endedDone() const {
    const StatusSnapshot now = report.snapshot();
    return now.gameReady && now.text == statusText::done;
}

bool Updater::repairGame(bool fullCheck, int foundChanged) {
    {
        std::lock_guard<std::mutex> lock(control);
        waiting = false;
        offered = false;
        repairAsked = false;
    }
    report.startGameAgain();
    if (fullCheck)
        report.log("Repair: every game file is read, as asked");
    {
        StageContext stage(links.downloader, links.settings, report, links.windowOpen);
        stage.fullCheck = fullCheck;
        runStages(stage, false);
    }
    const bool done = endedDone();
    if (done)
        report.setStatusText(fullCheck ? std::wstring(statusText::repairDone)
                                       : statusText::repairedChanged(foundChanged));
    offerRepair();
    return done;
}

}  // namespace update
