#pragma once
// When a game file or a document that failed for a passing reason is tried again.
#include <chrono>
#include <cstdint>

namespace update {

struct RetryRule {
    int retries = 3;  // after the first attempt
    // Before the first retry; doubled before each further one. Each pause is
    // stretched by a random factor between 0.5 and 1.5, so that launchers
    // hit by one fault together do not come back together.
    std::chrono::milliseconds firstPause{1000};
    // A server's Retry-After is waited instead, up to this long.
    std::chrono::milliseconds longestAskedPause{60000};
};

// The pause before retry number `retry` (1 for the first). askedSeconds is
// the server's Retry-After (-1 when it gave none); random lies in [0, 1).
std::chrono::milliseconds retryPause(const RetryRule& rule, int retry, std::int64_t askedSeconds, double random);

// Whether an HTTP status says the server may answer otherwise a moment later
// (timeout, too many requests, any server error).
inline bool isPassingStatus(long status) {
    return status == 408 || status == 429 || status >= 500;
}

}  // namespace update
