#pragma once
// Updater: the worker thread and its stages in order (the launcher's own
// update, the news, the game), and the state it publishes for the window.
//
// Threads: the constructor, the destructor and every reader run on the main
// thread; run() and the stages on the worker. The stages see only the
// StageContext they are given; the window reads what they publish through
// readStatus, or status() for a copy.
#include <atomic>
#include <functional>
#include <thread>

#include "net/downloader.h"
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

    // Blocks until the worker has finished its stages (main thread).
    void waitForWorker();

private:
    void run();

    Links links;
    ProgressReporter report{links.logger, links.wakeWindow};
    std::thread thread;  // last: started once everything above exists
};

}  // namespace update
