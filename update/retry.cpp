/*
 * Picks the wait before another attempt: the server's figure, capped, or a doubling, randomized
 * pause.
 */
#include "update/retry.h"

#include <algorithm>

namespace update {

std::chrono::milliseconds retryPause(const RetryRule& rule, int retry, std::int64_t askedSeconds, double random) {
    using std::chrono::milliseconds;
    if (askedSeconds >= 0) {
        // Compared in seconds: a huge figure must not overflow.
        std::int64_t longest = rule.longestAskedPause.count();
        return milliseconds(askedSeconds > longest / 1000 ? longest : askedSeconds * 1000);
    }
    // The clamp keeps the shift valid. With firstPause 1000, retry 3 gives 4000 ms; random 0.25
    // makes it 3000.
    double base =
        static_cast<double>(rule.firstPause.count()) * static_cast<double>(1u << std::clamp(retry - 1, 0, 20));
    return milliseconds(static_cast<std::int64_t>(base * (0.5 + std::clamp(random, 0.0, 1.0))));
}

}  // namespace update
