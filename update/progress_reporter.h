#pragma once
// What the worker publishes and the window shows, and how it is handed over.
//
// Threads: the reporter's writers run on the worker (the stages and their
// progress callbacks); its readers on the main thread.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/log.h"

namespace update {

// Everything the window shows of the worker, as of one moment: what one frame
// is drawn from. Plain data; tests and benchmarks fill it themselves.
struct StatusSnapshot {
    bool launcherReady = false;  // link bar shown
    bool newsReady = false;      // news cards shown
    bool gameReady = false;      // Play enabled
    bool repairOffered = false;  // Repair enabled: the worker has ended its run and waits
    std::wstring text;
    float progress = 0.0f;
    float fileProgress = 0.0f;
    // While game files download: bytes received so far in this pass, and the
    // listed bytes still to come (for the speed and time-left line).
    bool downloadingGame = false;
    std::int64_t bytesReceived = 0;
    std::int64_t bytesLeft = 0;
};

// The worker's shared state: what the stages publish and the window shows,
// one StatusSnapshot under one mutex, the only lock (never nested). Progress
// figures are percentages in single precision, never clamped; an unknown (0)
// or nonsense total counts as 1.
class ProgressReporter {
public:
    // logger (may be null) records each status text shown. wakeWindow (may
    // be empty), called from the worker, has the window show a flag at once;
    // the texts and figures wait for the window's next look, at its pace.
    explicit ProgressReporter(Logger* logger_ = nullptr, std::function<void()> wakeWindow_ = {})
        : logger(logger_), wakeWindow(std::move(wakeWindow_)) {}

    // So many bytes of so many.
    struct Share {
        std::int64_t part = 0;
        std::int64_t whole = 0;
    };

    // The text, with the total bar back to 0: a step that downloads starts.
    void setStatus(std::wstring text);
    // The text only.
    void setStatusText(std::wstring text);
    // The total bar.
    void setProgress(float percent);

    // Opens or closes the speed line of the game download pass: nothing
    // received yet, `listed` bytes to come.
    void showGameDownload(bool downloading, std::int64_t listed);
    // The download pass's figures at once: `pass` counts the bytes installed
    // or in flight of all it has to download (the total bar and the bytes
    // left), `arrived` the bytes received since its last figures; `file` is
    // the transfer of the file the status names, when this is it (the file bar).
    void gameProgress(Share pass, std::int64_t arrived, std::optional<Share> file);

    // Once set, a flag stays (Play alone is cleared again, by
    // startGameAgain). Whatever the stage wrote for the window before it sets
    // its flag is the main thread's once it sees the flag.
    void markLauncherReady();  // link bar
    void markNewsReady();      // news cards
    void markGameReady();      // Play

    // The worker has ended a run (Done! or a failure) and takes a Repair
    // request; rolling verification may run meanwhile.
    void offerRepair();
    // A check and repair of the game starts again (Repair, or a file found
    // changed): Play and Repair are greyed until it ends, as on a start. The
    // one flag that is cleared: nothing the window reads is handed over by it.
    void startGameAgain();

    // Brings a snapshot up to date, all of it at once under the lock (main
    // thread, once a frame).
    void read(StatusSnapshot& into) const;
    // A copy, as of now.
    StatusSnapshot snapshot() const;

    // A line for the log, when there is one (any thread).
    template <typename... Args> void log(fmt::format_string<Args...> format, Args&&... args) const {
        if (logger)
            logLine(fmt::format(format, std::forward<Args>(args)...));
    }
    // No line is logged after this returns: the destruction lines come last.
    void silence();

private:
    void logLine(const std::string& line) const;

    // Records a status text that differs from the one before.
    void logStatus(const std::wstring& text, bool changed) const;

    // Sets text under the lock; whether it differs from the one before.
    bool replaceText(const std::wstring& text, bool resetProgress);

    // Sets one of the snapshot's flags, then wakes the window.
    void raise(bool StatusSnapshot::*flag);

    // Outside the lock: the window may be reading the state.
    void shown() const {
        if (wakeWindow)
            wakeWindow();
    }

    Logger* const logger;
    const std::function<void()> wakeWindow;
    mutable std::mutex logMutex;  // orders a line against silence()
    bool quiet = false;
    mutable std::mutex mutex;
    StatusSnapshot current;  // guarded by mutex
};

// `part` of `whole` as points of `span`; an unknown (0) or nonsense whole
// counts as 1.
float barPoints(std::int64_t part, std::int64_t whole, float span = 100.0f);

}  // namespace update
