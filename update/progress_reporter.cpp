#include "update/progress_reporter.h"

#include <algorithm>

#include "base/text.h"

namespace update {

float barPoints(std::int64_t part, std::int64_t whole, float span) {
    return static_cast<float>(part) / static_cast<float>(std::max<std::int64_t>(whole, 1)) * span;
}

bool ProgressReporter::replaceText(const std::wstring& text, bool resetProgress) {
    std::lock_guard<std::mutex> lock(mutex);
    if (resetProgress)
        current.progress = 0.0f;
    if (current.text == text)
        return false;
    current.text = text;
    return true;
}

void ProgressReporter::setStatus(std::wstring text) {
    logStatus(text, replaceText(text, true));
}

void ProgressReporter::setStatusText(std::wstring text) {
    logStatus(text, replaceText(text, false));
}

void ProgressReporter::logStatus(const std::wstring& text, bool changed) const {
    // Outside the lock: the window never waits on the log file. Only the
    // worker writes the status, so the lines keep its order.
    if (changed)
        log("Status: {}", base::printable(base::toUtf8(text)));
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
    current.progress = percent;
}

void ProgressReporter::showGameDownload(bool downloading, std::int64_t listed) {
    std::lock_guard<std::mutex> lock(mutex);
    current.downloadingGame = downloading;
    current.bytesReceived = 0;
    current.bytesLeft = listed;
}

void ProgressReporter::gameProgress(Share pass, std::int64_t arrived, std::optional<Share> file) {
    float overall = barPoints(pass.part, pass.whole);
    std::lock_guard<std::mutex> lock(mutex);
    current.progress = overall;
    if (arrived > 0)
        current.bytesReceived += arrived;
    current.bytesLeft = pass.whole - pass.part;
    if (file)
        current.fileProgress = barPoints(file->part, file->whole);
}

// The lock's release and the reader's acquire of it hand over whatever the
// stage wrote for the window before it set a flag.
void ProgressReporter::raise(bool StatusSnapshot::*flag) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.*flag = true;
    }
    shown();
}

void ProgressReporter::markLauncherReady() {
    raise(&StatusSnapshot::launcherReady);
}

void ProgressReporter::markNewsReady() {
    raise(&StatusSnapshot::newsReady);
}

void ProgressReporter::markGameReady() {
    raise(&StatusSnapshot::gameReady);
}

void ProgressReporter::offerRepair() {
    raise(&StatusSnapshot::repairOffered);
}

void ProgressReporter::startGameAgain() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.gameReady = false;
        current.repairOffered = false;
        current.progress = 0.0f;
        current.fileProgress = 0.0f;
    }
    shown();
}

void ProgressReporter::read(StatusSnapshot& into) const {
    std::lock_guard<std::mutex> lock(mutex);
    into = current;  // the text into the buffer the snapshot has: no allocation once a frame
}

StatusSnapshot ProgressReporter::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
}

}  // namespace update
