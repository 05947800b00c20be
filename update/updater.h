#pragma once
// Updater: the worker thread, its three stages, and the state it publishes
// for the window.
//
// Threads: the constructor, the destructor and every reader run on the main
// thread; run(), the stages and the progress callbacks on the worker.
// statusText, progress and fileProgress are reached only through Status,
// which holds the lock while it lives.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/downloader.h"
#include "update/stage_context.h"

class Logger;

class Updater {
public:
    // What the worker needs from the rest of the program. The news stage
    // belongs to the window's side; it is handed this Updater.
    struct Links {
        std::atomic<bool>& windowOpen;
        Downloader& downloader;
        std::function<void(Updater&)> newsStage;
        UpdateSettings settings = UpdateSettings::builtIn();
        Logger* logger = nullptr;  // receives the destruction line; may be null
    };

    // Removes a leftover "_old" launcher, then starts the worker thread.
    explicit Updater(Links links);
    // Logs its destruction, then waits for the worker to end.
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    std::atomic<bool> launcherReady{false};  // link bar shown
    std::atomic<bool> newsReady{false};      // news cards shown
    std::atomic<bool> gameReady{false};      // Play enabled

    // A consistent view of the status line for one frame; the lock is held
    // for the accessor's lifetime.
    class Status {
    public:
        explicit Status(Updater& updater) : lock(updater.mutex), owner(updater) {}
        const std::wstring& text() const { return owner.statusText; }
        float progress() const { return owner.progress; }
        float fileProgress() const { return owner.fileProgress; }

    private:
        std::lock_guard<std::mutex> lock;
        Updater& owner;
    };
    Status status() { return Status(*this); }

    // Brings a snapshot up to date (main thread, once a frame). The flags are
    // read first, each on its own; text and values together under the lock.
    // The text is copied only when it changed.
    void readStatus(StatusSnapshot& into);

    // Sets the text and resets progress to 0 (start of a step that downloads).
    void setStatus(std::wstring text);
    // Sets the text only.
    void setStatusText(std::wstring text);

    // Progress callbacks; client is the Updater. Each returns 42 once the
    // window is closed, which aborts the transfer.
    static int onTransferProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t);
    static int onGameFileProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t);
    static int onNewsProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t);

    // Worker-owned counters, read by the callbacks on the same thread.
    std::int64_t bytesDone = 0;
    std::int64_t bytesTotal = 0;
    std::int32_t newsDownloadsDone = 0;

    std::atomic<bool>& windowOpen() { return links.windowOpen; }
    Downloader& downloader() { return links.downloader; }
    const UpdateSettings& settings() const { return links.settings; }

    // Blocks until the worker has finished its stages (main thread).
    void waitForWorker();

    // The stages (worker thread).
    void checkLauncherUpdate();
    void installLauncherUpdate(const std::string& downloadUrl, std::optional<std::uint64_t> expectedHash);
    void updateGame();

private:
    friend class Status;
    class DownloadPass;
    void run();
    // Divisor of every progress figure: an unknown (0) or nonsense total counts as 1.
    static float divisor(std::int64_t total);
    std::size_t transfersAtOnce() const { return std::max<std::size_t>(links.settings.transfersAtOnce, 1); }
    bool open() const { return links.windowOpen.load(); }
    // The removal pass of the game update: everything under "DataNew" that is
    // neither listed nor protected. The listed paths come in listedForm.
    void removeUnlisted(const std::vector<std::wstring>& listedPaths);
    // Free bytes where the game is installed.
    std::uint64_t freeSpace() const;
    // Opens or closes the speed line of the download pass (its counters start at 0).
    void showGameDownload(bool downloading);

    Links links;
    std::mutex mutex;
    std::wstring statusText;
    float progress = 0.0f;
    float fileProgress = 0.0f;
    bool downloadingGame = false;
    std::int64_t gameBytesReceived = 0;
    std::int64_t gameBytesLeft = 0;
    std::thread thread;  // last: started once everything above exists
};
