#include "update/stage_context.h"

#include <algorithm>
#include <random>

#include "platform/clock.h"
#include "update/status_text.h"

namespace update {

bool failedInPassing(const net::Transfer& transfer) {
    return transfer.complete ? isPassingStatus(transfer.httpStatus) : transfer.passing;
}

bool didNotArrive(const net::Transfer& transfer) {
    return failedInPassing(transfer) || (!transfer.complete && transfer.httpStatus == 0);
}

std::string transferFault(const net::Transfer& transfer) {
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

net::Transfer StageContext::fetch(const std::string& url, std::size_t maxBytes, net::TransferKind kind, float from,
                                  float span) const {
    TransferBar bar{*this, from, span};
    net::Transfer transfer = downloader.fetch(url, TransferBar::onProgress, &bar, maxBytes, kind);
    for (int retry = 1; kind == net::TransferKind::Document && retry <= settings.retry.retries &&
                        failedInPassing(transfer) && pauseBeforeRetry(retry, transfer.retryAfterSeconds);
         ++retry)
        transfer = downloader.fetch(url, TransferBar::onProgress, &bar, maxBytes, kind);
    return transfer;
}

std::vector<net::Transfer> StageContext::fetchAll(const std::vector<net::Downloader::DocumentRequest>& requests) const {
    std::vector<net::Transfer> fetched = downloader.fetchAll(requests);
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
        std::vector<net::Downloader::DocumentRequest> subset;
        for (std::size_t i : again)
            subset.push_back(requests[i]);
        std::vector<net::Transfer> refetched = downloader.fetchAll(subset);
        for (std::size_t j = 0; j < again.size(); ++j)
            fetched[again[j]] = std::move(refetched[j]);
    }
    return fetched;
}

net::TransferVerdict TransferBar::onProgress(void* client, std::int64_t total, std::int64_t now) {
    const TransferBar& bar = *static_cast<const TransferBar*>(client);
    bar.stage.report.setProgress(barPoints(now, total, bar.span) + bar.from);
    return bar.stage.transferVerdict();
}

void reportRefusal(StageContext& stage, const std::string& why) {
    stage.report.log("Refused: {}", why);
    switch (stage.release.verdictOf()) {
    case content::ReleaseVerdict::Older: stage.report.setStatusText(statusText::releaseOlder); break;
    case content::ReleaseVerdict::Expired: stage.report.setStatusText(statusText::releaseExpired); break;
    case content::ReleaseVerdict::NewKeys: stage.report.setStatusText(statusText::launcherTooOld); break;
    default: stage.report.setStatusText(statusText::releaseNotVerified); break;
    }
}

}  // namespace update
