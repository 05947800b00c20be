#pragma once
// What the update stages are given, and all they see of the Updater: the
// downloader, the settings, the progress reporter they publish through, and
// whether to go on (the window is still open). The stages are
// checkLauncherUpdate, installLauncherUpdate, updateGame and the news stage,
// which belongs to the window's side.
//
// Threads: the stages, the reporter's writers and the progress callbacks run
// on the worker; the reporter's readers on the main thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/log.h"
#include "net/downloader.h"
#include "update/release_guard.h"
#include "update/retry.h"

// What the build compiles in for the update stages; tests point it elsewhere.
struct UpdateSettings {
    std::string launcherVersion;
    std::string launcherBaseUrl;  // ends with '/'
    std::string gameBaseUrl;      // ends with '/'
    std::filesystem::path executable;  // the running launcher
    std::wstring launcherArguments = {};  // our own command line's arguments, for the restart
    RetryRule retry = {};                 // for game files that failed for a passing reason
    // Free bytes on the volume of a folder; empty: the system's figure.
    std::function<std::uint64_t(const std::filesystem::path&)> freeSpace = {};
    // Game files in flight at once over HTTP/1.1, one connection each; and
    // large files (contentThreadFrom on) in flight at once over any protocol.
    std::size_t transfersAtOnce = 4;
    // Game files in flight at once where the server carries many streams on
    // one connection (HTTP/2): small files then cost a round trip per this
    // many rather than per transfersAtOnce.
    std::size_t streamsAtOnce = 100;
    // From this size on (listed, compressed; or the content its frame
    // declares), a file's content is decoded, hashed and written on a thread
    // of its own while its next bytes arrive; below it handing the bytes over
    // costs more than the overlap saves.
    std::uint64_t contentThreadFrom = std::uint64_t{1} << 20;
    // A file listed in chunks is patched from the copy installed only while
    // what the patch costs stays below this share of the whole compressed
    // file; beyond it the whole file is fetched. A patch costs the bytes it
    // fetches (its chunk list included) and, for each chunk it asks for,
    // chunkRequestBytes: a request costs a round trip per streamsAtOnce of
    // them, which on a fast line 30 ms away would have brought about that
    // much of the whole file. Both measured (bench/delta_bench.py): beyond
    // them the whole file arrives sooner.
    double patchAtMost = 0.5;
    std::uint64_t chunkRequestBytes = 64u << 10;
    // The root that signed releases chain to; no keys: nothing is checked.
    TrustedRoot root = {};
    // What the launcher remembers of releases, beside the installation.
    std::filesystem::path releaseState = L"ReleaseState.json";

    static UpdateSettings builtIn();
};

// Everything the window shows of the worker, as of one moment: what one frame
// is drawn from. Plain data; tests and benchmarks fill it themselves.
struct StatusSnapshot {
    bool launcherReady = false;  // link bar shown
    bool newsReady = false;      // news cards shown
    bool gameReady = false;      // Play enabled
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

    // Once set, a flag stays. Whatever the stage wrote for the window before
    // it sets its flag is the main thread's once it sees the flag.
    void markLauncherReady();  // link bar
    void markNewsReady();      // news cards
    void markGameReady();      // Play

    // Brings a snapshot up to date, all of it at once under the lock (main
    // thread, once a frame).
    void read(StatusSnapshot& into) const;
    // A copy, as of now.
    StatusSnapshot snapshot() const;

    // A line for the log, when there is one (any thread).
    template <typename... Args>
    void log(fmt::format_string<Args...> format, Args&&... args) const {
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

class StageContext {
public:
    StageContext(const Downloader& downloader_, const UpdateSettings& settings_, ProgressReporter& report_,
                 std::atomic<bool>& windowOpen_)
        : downloader(downloader_), settings(settings_), report(report_),
          release(settings_.root, settings_.releaseState, [this](const std::string& line) { report.log("{}", line); }),
          windowOpen(windowOpen_) {}

    const Downloader& downloader;
    const UpdateSettings& settings;
    ProgressReporter& report;
    // What this run trusts of what the server offers.
    ReleaseGuard release;

    // Cancellation: once the window has closed, every stage ends at its next
    // check and every transfer at its next progress call.
    bool open() const { return windowOpen.load(); }
    // What a progress callback answers: a closed window ends the transfer.
    TransferVerdict transferVerdict() const { return open() ? TransferVerdict::GoOn : TransferVerdict::Stop; }
    // Ends the launcher: a self-update has started its successor.
    void closeWindow() { windowOpen = false; }

    // Downloader::fetch, its transfer shown on the total bar from `from` to
    // `from + span` percent and ended once the window closes. A document
    // that fails for a passing reason is tried again as a game file is
    // (settings.retry).
    Transfer fetch(const std::string& url, std::size_t maxBytes, TransferKind kind, float from = 0.0f,
                   float span = 100.0f) const;
    // Downloader::fetchAll, each document that fails for a passing reason
    // tried again as fetch does.
    std::vector<Transfer> fetchAll(const std::vector<Downloader::DocumentRequest>& requests) const;

private:
    // Waits before retry number `retry` (askedSeconds: the server's
    // Retry-After, -1 for none); false when the window closed meanwhile.
    bool pauseBeforeRetry(int retry, std::int64_t askedSeconds) const;

    std::atomic<bool>& windowOpen;
};

// Whether a transfer failed for a reason that may pass: tried again.
bool failedInPassing(const Transfer& transfer);
// Whether a document did not arrive (a passing fault, or no answer at all):
// nothing is known of what the server holds, which is no reason to refuse it.
// Anything else is an answer: a document whole, a body longer than allowed,
// a refusal such as a 404.
bool didNotArrive(const Transfer& transfer);
// How a transfer that did not arrive failed, for the log.
std::string transferFault(const Transfer& transfer);

// The progress client of one fetch: its part of the total bar.
struct TransferBar {
    const StageContext& stage;
    float from = 0.0f;
    float span = 100.0f;
    // The downloader's progress callback; client is a TransferBar. The
    // figure is published even when the transfer ends.
    static TransferVerdict onProgress(void* client, std::int64_t total, std::int64_t now);
};
