#include "update/stage_context.h"

#include <algorithm>
#include <random>

#include "base/config.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace {

// `part` of `whole` as points of `span`; an unknown (0) or nonsense whole
// counts as 1.
float barPoints(std::int64_t part, std::int64_t whole, float span = 100.0f) {
    return static_cast<float>(part) / static_cast<float>(std::max<std::int64_t>(whole, 1)) * span;
}

}  // namespace

UpdateSettings UpdateSettings::builtIn() {
    UpdateSettings settings{::launcherVersion, ::launcherBaseUrl, ::gameBaseUrl, platform::executablePath()};
    settings.root = builtInRoot();
    return settings;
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
void ProgressReporter::markLauncherReady() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.launcherReady = true;
    }
    shown();
}

void ProgressReporter::markNewsReady() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.newsReady = true;
    }
    shown();
}

void ProgressReporter::markGameReady() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        current.gameReady = true;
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

bool failedInPassing(const Transfer& transfer) {
    return transfer.complete ? isPassingStatus(transfer.httpStatus) : transfer.passing;
}

bool didNotArrive(const Transfer& transfer) {
    return failedInPassing(transfer) || (!transfer.complete && transfer.httpStatus == 0);
}

std::string transferFault(const Transfer& transfer) {
    if (transfer.complete)
        return "HTTP " + std::to_string(transfer.httpStatus);
    return transfer.httpStatus == 0 ? "no answer" : "cut short after HTTP " + std::to_string(transfer.httpStatus);
}

bool StageContext::pauseBeforeRetry(int retry, std::int64_t askedSeconds) const {
    thread_local std::mt19937 random(std::random_device{}());
    const std::int64_t pause =
        retryPause(settings.retry, retry, askedSeconds, std::uniform_real_distribution<double>(0.0, 1.0)(random))
            .count();
    // In slices: a closed window ends the wait within one.
    constexpr std::int64_t sliceMilliseconds = 50;
    const std::int64_t end = platform::monotonicNanoseconds() + pause * 1'000'000;
    for (std::int64_t now = platform::monotonicNanoseconds(); open() && now < end;
         now = platform::monotonicNanoseconds())
        platform::sleepMilliseconds(static_cast<unsigned>(std::min(sliceMilliseconds, (end - now) / 1'000'000 + 1)));
    return open();
}

Transfer StageContext::fetch(const std::string& url, std::size_t maxBytes, TransferKind kind, float from,
                             float span) const {
    TransferBar bar{*this, from, span};
    Transfer transfer = downloader.fetch(url, TransferBar::onProgress, &bar, maxBytes, kind);
    for (int retry = 1; kind == TransferKind::Document && retry <= settings.retry.retries &&
                        failedInPassing(transfer) && pauseBeforeRetry(retry, transfer.retryAfterSeconds);
         ++retry)
        transfer = downloader.fetch(url, TransferBar::onProgress, &bar, maxBytes, kind);
    return transfer;
}

std::vector<Transfer> StageContext::fetchAll(const std::vector<Downloader::DocumentRequest>& requests) const {
    std::vector<Transfer> fetched = downloader.fetchAll(requests);
    for (int retry = 1; retry <= settings.retry.retries; ++retry) {
        std::vector<std::size_t> again;
        std::int64_t asked = -1;
        for (std::size_t i = 0; i < fetched.size(); ++i) {
            if (failedInPassing(fetched[i])) {
                again.push_back(i);
                asked = std::max(asked, fetched[i].retryAfterSeconds);
            }
        }
        if (again.empty() || !pauseBeforeRetry(retry, asked))
            break;
        std::vector<Downloader::DocumentRequest> subset;
        for (std::size_t i : again)
            subset.push_back(requests[i]);
        std::vector<Transfer> refetched = downloader.fetchAll(subset);
        for (std::size_t j = 0; j < again.size(); ++j)
            fetched[again[j]] = std::move(refetched[j]);
    }
    return fetched;
}

TransferVerdict TransferBar::onProgress(void* client, std::int64_t total, std::int64_t now) {
    const TransferBar& bar = *static_cast<const TransferBar*>(client);
    bar.stage.report.setProgress(barPoints(now, total, bar.span) + bar.from);
    return bar.stage.transferVerdict();
}
