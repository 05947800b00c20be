#include "update/stage_context.h"

#include <algorithm>

#include "base/config.h"
#include "base/text.h"
#include "platform/process.h"

namespace {

// `part` of `whole` as points of `span`; an unknown (0) or nonsense whole
// counts as 1.
float barPoints(std::int64_t part, std::int64_t whole, float span = 100.0f) {
    return static_cast<float>(part) / static_cast<float>(std::max<std::int64_t>(whole, 1)) * span;
}

}  // namespace

UpdateSettings UpdateSettings::builtIn() {
    return UpdateSettings{::launcherVersion, ::launcherBaseUrl, ::gameBaseUrl, platform::executablePath()};
}

void ProgressReporter::setStatus(std::wstring text) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed = statusText != text;
        statusText = text;
        progress = 0.0f;
    }
    logStatus(text, changed);
}

void ProgressReporter::setStatusText(std::wstring text) {
    bool changed = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        changed = statusText != text;
        statusText = text;
    }
    logStatus(text, changed);
}

void ProgressReporter::logStatus(const std::wstring& text, bool changed) const {
    // Outside the lock: the window never waits on the log file. Only the
    // worker writes the status, so the lines keep its order.
    if (changed)
        log("Status: {}", printable(toUtf8(text)));
}

void ProgressReporter::logLine(const std::string& line) const {
    std::lock_guard<std::mutex> lock(logMutex);
    if (!quiet)
        logger->log("{}", line);
}

void ProgressReporter::silence() {
    std::lock_guard<std::mutex> lock(logMutex);
    quiet = true;
}

void ProgressReporter::setProgress(float percent) {
    std::lock_guard<std::mutex> lock(mutex);
    progress = percent;
}

void ProgressReporter::showGameDownload(bool downloading, std::int64_t listed) {
    std::lock_guard<std::mutex> lock(mutex);
    downloadingGame = downloading;
    gameBytesReceived = 0;
    gameBytesLeft = listed;
}

void ProgressReporter::gameProgress(Share pass, std::int64_t arrived, std::optional<Share> file) {
    float overall = barPoints(pass.part, pass.whole);
    std::lock_guard<std::mutex> lock(mutex);
    progress = overall;
    if (arrived > 0)
        gameBytesReceived += arrived;
    gameBytesLeft = pass.whole - pass.part;
    if (file)
        fileProgress = barPoints(file->part, file->whole);
}

void ProgressReporter::markLauncherReady() {
    launcherReady = true;
}

void ProgressReporter::markNewsReady() {
    newsReady = true;
}

void ProgressReporter::markGameReady() {
    gameReady = true;
}

void ProgressReporter::read(StatusSnapshot& into) const {
    into.launcherReady = launcherReady;
    into.newsReady = newsReady;
    into.gameReady = gameReady;
    std::lock_guard<std::mutex> lock(mutex);
    into.progress = progress;
    into.fileProgress = fileProgress;
    into.downloadingGame = downloadingGame;
    into.bytesReceived = gameBytesReceived;
    into.bytesLeft = gameBytesLeft;
    if (into.text != statusText)
        into.text = statusText;
}

Transfer StageContext::fetch(const std::string& url, std::size_t maxBytes, TransferKind kind, float from,
                             float span) const {
    TransferBar bar{*this, from, span};
    return downloader.fetch(url, TransferBar::onProgress, &bar, maxBytes, kind);
}

int TransferBar::onProgress(void* client, std::int64_t total, std::int64_t now, std::int64_t, std::int64_t) {
    const TransferBar& bar = *static_cast<const TransferBar*>(client);
    bar.stage.report.setProgress(barPoints(now, total, bar.span) + bar.from);
    return bar.stage.transferVerdict();
}
