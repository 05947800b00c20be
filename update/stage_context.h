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
#include <string>
#include <vector>

#include "net/downloader.h"
#include "update/mirrors.h"
#include "update/game/install_state.h"
#include "update/progress_reporter.h"
#include "update/release_guard.h"
#include "update/settings.h"

namespace update {

class StageContext {
public:
    StageContext(const net::Downloader& downloader_, const UpdateSettings& settings_, ProgressReporter& report_,
                 std::atomic<bool>& windowOpen_)
        : downloader(downloader_),
          settings(settings_),
          report(report_),
          release(settings_.root, settings_.releaseState, [this](const std::string& line) { report.log("{}", line); }),
          mirrors(settings_, [this](const std::string& line) { report.log("{}", line); }),
          installed(settings_.installState, [this](const std::string& line) { report.log("{}", line); }),
          windowOpen(windowOpen_) {}

    const net::Downloader& downloader;
    const UpdateSettings& settings;
    ProgressReporter& report;
    // What this run trusts of what the server offers.
    ReleaseGuard release;
    // Where this run fetches from: the built-in base URLs, or a mirror once
    // they failed.
    Mirrors mirrors;
    // What the launcher remembers of each installed file; read by the game
    // stage's check pass (worker only).
    InstallState installed;
    // Every present file is read and hashed this run, whatever the install
    // state says; the state is written anew at the end all the same.
    bool fullCheck = false;

    // Cancellation: once the window has closed, every stage ends at its next
    // check and every transfer at its next progress call.
    bool open() const { return windowOpen.load(); }
    // What a progress callback answers: a closed window ends the transfer.
    net::TransferVerdict transferVerdict() const {
        return open() ? net::TransferVerdict::GoOn : net::TransferVerdict::Stop;
    }
    // Ends the launcher: a self-update has started its successor.
    void closeWindow() { windowOpen = false; }

    // Downloader::fetch, its transfer shown on the total bar from `from` to
    // `from + span` percent and ended once the window closes. url below a
    // built-in base URL is fetched from the mirror in use; one that does not
    // arrive whole and well (mirrorFault) moves the run to the next mirror
    // and is fetched from there. On the last, a document that fails for a
    // passing reason is tried again as a game file is (settings.retry).
    net::Transfer fetch(const std::string& url, std::size_t maxBytes, net::TransferKind kind, float from = 0.0f,
                        float span = 100.0f);
    // Downloader::fetchAll, from the mirror in use as fetch does: all of them
    // again from the next when one fails there, so that they come from one
    // tree; on the last, each that fails for a passing reason tried again.
    std::vector<net::Transfer> fetchAll(const std::vector<net::Downloader::DocumentRequest>& requests);

private:
    // Waits before retry number `retry` (askedSeconds: the server's
    // Retry-After, -1 for none); false when the window closed meanwhile.
    bool pauseBeforeRetry(int retry, std::int64_t askedSeconds) const;

    std::atomic<bool>& windowOpen;
};

// Shows and logs why the release, or a file it names, was refused: the
// launcher's stage and the game's alike.
void reportRefusal(StageContext& stage, const std::string& why);

// Whether a transfer failed for a reason that may pass: tried again.
bool failedInPassing(const net::Transfer& transfer);
// Whether a document did not arrive (a passing fault, or no answer at all):
// nothing is known of what the server holds, which is no reason to refuse it.
// Anything else is an answer: a document whole, a body longer than allowed,
// a refusal such as a 404.
bool didNotArrive(const net::Transfer& transfer);
// How a transfer that did not arrive failed, for the log.
std::string transferFault(const net::Transfer& transfer);
// What the status says of a document that did not arrive: `otherwise`,
// unless the proxy is to blame.
const wchar_t* notArrivedText(const net::Transfer& transfer, const wchar_t* otherwise);
// Whether a document was anything but a whole success (2xx or 3xx): no answer,
// a refusal, an error page, a body cut short or longer than allowed. Any of
// these moves the run on to the next mirror.
bool mirrorFault(const net::Transfer& transfer);

// The progress client of one fetch: its part of the total bar.
struct TransferBar {
    const StageContext& stage;
    float from = 0.0f;
    float span = 100.0f;
    // The downloader's progress callback; client is a TransferBar. The
    // figure is published even when the transfer ends.
    static net::TransferVerdict onProgress(void* client, std::int64_t total, std::int64_t now);
};

}  // namespace update
