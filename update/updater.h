#pragma once
// Updater: the worker thread and its stages in order (the launcher's own
// update, the news, the game), and the state it publishes for the window.
// Once the run has ended, the worker waits for the window: it verifies the
// installed game in the background (update/game/rolling_check.h) and takes
// Repair requests, until the window closes.
//
// Threads: the constructor, the destructor, requestRepair and every reader
// run on the main thread; run() and the stages on the worker; the rolling
// verification on a thread of its own that the worker waits for. The stages
// see only the StageContext they are given; the window reads what they
// publish through readStatus, or status() for a copy.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "net/downloader.h"
#include "update/game/rolling_check.h"
#include "update/stage_context.h"

class Logger;

namespace update {

class Updater {
public:
    // What the worker needs from the rest of the program. The news stage
    // belongs to the window's side; it is handed the stages' context.
    struct Links {
        std::atomic<bool>& windowOpen;
        net::Downloader& downloader;
        std::function<void(StageContext&)> newsStage;
        UpdateSettings settings = UpdateSettings::builtIn();
        Logger* logger = nullptr;  // receives the destruction line; may be null
        // Has the window show a flag at once (any thread); may be empty.
        std::function<void()> wakeWindow = {};
        // The game stage of this start reads every present file, whatever
        // the install state says (--repair).
        bool repairAtStart = false;
    };

    // Removes a leftover "_old" launcher, then starts the worker thread.
    explicit Updater(Links links);
    // Logs its destruction, then waits for the worker to end.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Brings a snapshot up to date (main thread, once a frame).
    void readStatus(StatusSnapshot& into) const { report.read(into); }

    // A copy of the status, as of now.
    StatusSnapshot status() const { return report.snapshot(); }

    // Blocks until the worker has finished its stages and any Repair asked
    // for, and waits for the window (main thread). The worker thread itself
    // ends with the window, or with the Updater.
    void waitForWorker();

    // Asks for a full check and repair of the game now (main thread). Never
    // waits for the worker: the request is taken once the run has ended, and
    // a rolling verification gives way to it. Asked while one runs, nothing
    // more happens.
    void requestRepair();

private:
    void run();
    // The stages of a start, or of a repair (without the news).
    void runStages(StageContext& stage, bool withNews);
    // After the run: the rolling verification and Repair, until the window
    // closes or the Updater ends.
    void waitForWindow();
    // The rolling verification on a thread of its own at background
    // priority, from the install state's file; the worker waits for it.
    RollingEnd verifyInBackground(std::int64_t roundStart);
    // A full check and repair (Repair), or the game stage again for a file
    // the rolling verification found changed (foundChanged: how many it has
    // found since the window opened); the status says how it ended. Whether
    // it ended "Done!".
    bool repairGame(bool fullCheck, int foundChanged);
    // Whether the game stage last ended "Done!", the game ready.
    bool endedDone() const;
    // Whether the rolling verification must give way: the window closed
    // (Play or close), Repair was asked, or the Updater ends.
    bool mustGiveWay() const;
    // The worker waits for the window: Repair requests are taken, the
    // control is enabled, and waitForWorker returns.
    void offerRepair();

    // The worker's requests and state, for the main thread.
    mutable std::mutex control;
    std::condition_variable controlChanged;
    bool waiting = false;                  // Repair requests are taken; guarded by control
    bool offered = false;                  // and the window was told; guarded by control
    std::atomic<bool> repairAsked{false};  // set by the main thread, taken by the worker
    std::atomic<bool> ending{false};       // the Updater's destructor has begun

    Links links;
    ProgressReporter report{links.logger, links.wakeWindow};
    std::thread thread;  // last: started once everything above exists
};

}  // namespace update
