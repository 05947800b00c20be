/*
 * Carries the stages' downloads and decides what a failed one leads to. fetch and fetchAll map
 * each URL to the mirror in use, move on to the next mirror at a fault, and only then retry what
 * failed for a passing reason, pausing before each try. The free functions sort a finished
 * transfer into those cases and word it for the log and the status line. A closed window stops
 * further attempts.
 */
#include "update/stage_context.h"

#include <algorithm>
#include <optional>
#include <random>

#include "platform/clock.h"
#include "update/status_text.h"

namespace update {

bool failedInPassing(const net::Transfer& transfer) {
    // Once a transfer is complete its status alone decides; the passing flag counts only for one
    // that broke off.
    return transfer.complete ? isPassingStatus(transfer.httpStatus) : transfer.passing;
}

bool didNotArrive(const net::Transfer& transfer) {
    // Status 0 without completion means no answer, which counts even when the fault is not marked
    // as passing.
    return failedInPassing(transfer) || (!transfer.complete && transfer.httpStatus == 0);
}

std::string transferFault(const net::Transfer& transfer) {
    if (transfer.complete)
        return "HTTP " + std::to_string(transfer.httpStatus);
    const std::string fault =
        transfer.httpStatus == 0 ? "no answer" : "cut short after HTTP " + std::to_string(transfer.httpStatus);
    return transfer.error.empty() ? fault : fault + ": " + transfer.error;
}

const wchar_t* notArrivedText(const net::Transfer& transfer, const wchar_t* otherwise) {
    switch (transfer.proxyFault) {
    case net::ProxyFault::Refused: return statusText::proxyRefused;
    case net::ProxyFault::Failed: return statusText::proxyFailed;
    case net::ProxyFault::None: break;
    }
    return otherwise;
}

bool mirrorFault(const net::Transfer& transfer) {
    return !transfer.complete || transfer.httpStatus >= 400;
}

bool StageContext::pauseBeforeRetry(int retry, std::int64_t askedSeconds) const {
    // One generator per thread, seeded once, so this const method needs no lock.
    thread_local std::mt19937 random(std::random_device{}());
    const std::int64_t pause =
        retryPause(settings.retry, retry, askedSeconds, std::uniform_real_distribution<double>(0.0, 1.0)(random))
            .count();
    // In slices: a closed window ends the wait within one.
    constexpr std::int64_t sliceMilliseconds = 50;
    const std::int64_t end = platform::monotonicNanoseconds() + pause * 1'000'000;
    // The + 1 rounds the rest up: with 0.4 ms left it sleeps 1 ms, where 0 would spin until the
    // end.
    for (std::int64_t now = platform::monotonicNanoseconds(); open() && now < end;
         now = platform::monotonicNanoseconds())
        platform::sleepMilliseconds(static_cast<unsigned>(std::min(sliceMilliseconds, (end - now) / 1'000'000 + 1)));
    // Asked afresh, since the window may have closed during the last slice.
    return open();
}

net::Transfer StageContext::fetch(const std::string& url, std::size_t maxBytes, net::TransferKind kind, float from,
                                  float span) {
    // Every attempt below reports through this one bar, so a retry fills the same stretch again.
    TransferBar bar{*this, from, span};
    // Noted before the fetch, so that fallBack is told which mirror the fault belongs to.
    std::size_t mirror = mirrors.current();
    net::Transfer transfer = downloader.fetch(mirrors.locate(url), TransferBar::onProgress, &bar, maxBytes, kind);
    while (mirrors.covers(url) && mirrorFault(transfer) && open() &&
           mirrors.fallBack(mirror, transferFault(transfer))) {
        mirror = mirrors.current();
        transfer = downloader.fetch(mirrors.locate(url), TransferBar::onProgress, &bar, maxBytes, kind);
    }
    // Other kinds of transfer return after the mirrors are used up, leaving any retry to the
    // caller.
    for (int retry = 1; kind == net::TransferKind::Document && retry <= settings.retry.retries &&
                        failedInPassing(transfer) && pauseBeforeRetry(retry, transfer.retryAfterSeconds);
         ++retry)
        transfer = downloader.fetch(mirrors.locate(url), TransferBar::onProgress, &bar, maxBytes, kind);
    return transfer;
}

std::vector<net::Transfer> StageContext::fetchAll(const std::vector<net::Downloader::DocumentRequest>& requests) {
    // Works on a copy: requests keeps its original URLs, which covers() and the mapping for each
    // later attempt start from.
    auto located = [this](std::vector<net::Downloader::DocumentRequest> from) {
        for (net::Downloader::DocumentRequest& request : from)
            request.url = mirrors.locate(request.url);
        return from;
    };
    // The first of them that failed on a mirror, for the log; none when all arrived.
    auto faultOf = [&requests](const std::vector<net::Transfer>& fetched) -> std::optional<std::string> {
        // Logs the part after the last '/'; without one, npos + 1 wraps to 0 and the whole URL is
        // logged.
        for (std::size_t i = 0; i < fetched.size(); ++i)
            if (mirrorFault(fetched[i]) && i < requests.size())
                return requests[i].url.substr(requests[i].url.rfind('/') + 1) + ": " + transferFault(fetched[i]);
        return std::nullopt;
    };
    std::size_t mirror = mirrors.current();
    std::vector<net::Transfer> fetched = downloader.fetchAll(located(requests));
    // One URL that the mirrors do not cover keeps the whole batch from moving.
    for (std::optional<std::string> fault = faultOf(fetched);
         fault && open() && std::ranges::all_of(requests, [this](auto& r) { return mirrors.covers(r.url); }) &&
         mirrors.fallBack(mirror, *fault);
         fault = faultOf(fetched)) {
        mirror = mirrors.current();
        fetched = downloader.fetchAll(located(requests));
    }
    for (int retry = 1; retry <= settings.retry.retries; ++retry) {
        std::vector<std::size_t> again;
        // One pause serves the whole batch, so the longest wait asked for wins: -1, 5 and 2 give 5
        // seconds.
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
        // Results are matched by position: if 1 and 3 failed, again is {1, 3}, and refetched[1]
        // replaces fetched[3]. Those that arrived are kept.
        std::vector<net::Transfer> refetched = downloader.fetchAll(located(subset));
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
    // The verdict must be set before this is called; one without a case of its own gets the
    // general text.
    switch (stage.release.verdictOf()) {
    case content::ReleaseVerdict::Older: stage.report.setStatusText(statusText::releaseOlder); break;
    case content::ReleaseVerdict::Expired: stage.report.setStatusText(statusText::releaseExpired); break;
    case content::ReleaseVerdict::NewKeys: stage.report.setStatusText(statusText::launcherTooOld); break;
    default: stage.report.setStatusText(statusText::releaseNotVerified); break;
    }
}

}  // namespace update
