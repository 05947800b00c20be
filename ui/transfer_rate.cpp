/*
 * Measures download speed from timed byte counts and words it as the progress line. Readings queue
 * oldest first; the rate is the slope between the two ends, so readings in between do not affect
 * it.
 */
#include "ui/transfer_rate.h"

#include <cmath>

#include <fmt/xchar.h>

namespace ui {

void TransferRate::add(std::int64_t now, std::int64_t received) {
    // An equal count is kept, so a stalled download pulls the rate down towards zero.
    if (!samples.empty() && received < samples.back().received)
        samples.clear();  // a new count (another pass): start over
    samples.push_back({now, received});
    // Keep one reading at or beyond the window's start, so the window is full.
    while (samples.size() > 2 && now - samples[1].time >= windowNanoseconds)
        samples.pop_front();
}

double TransferRate::bytesPerSecond() const {
    if (samples.size() < 2)
        return 0.0;
    const Sample& first = samples.front();
    const Sample& last = samples.back();
    std::int64_t span = last.time - first.time;
    // Under 100 ms a single burst would distort the rate; this also keeps a zero span out of the
    // division.
    if (span < windowNanoseconds / 30)
        return 0.0;
    return static_cast<double>(last.received - first.received) * 1e9 / static_cast<double>(span);
}

std::wstring transferRateText(double bytesPerSecond, std::int64_t bytesLeft) {
    std::wstring rate = fmt::format(L"{:.1f} MB/s", bytesPerSecond / (1024.0 * 1024.0));
    // Leaves out the time when the rate is near zero, which also guards the division below.
    if (bytesPerSecond < 1.0)
        return rate;
    // Rounded up, so "0 s left" appears only when nothing remains. At 5 MB/s with 450 MB left, 90
    // s becomes "2 min left".
    double seconds = std::ceil(static_cast<double>(std::max<std::int64_t>(bytesLeft, 0)) / bytesPerSecond);
    std::wstring left;
    if (seconds < 60)
        left = fmt::format(L"{} s left", static_cast<long long>(seconds));
    else if (seconds < 3600)
        left = fmt::format(L"{} min left", static_cast<long long>(std::ceil(seconds / 60)));
    else
        left = fmt::format(L"{} h {} min left", static_cast<long long>(seconds / 3600),
                           static_cast<long long>(std::fmod(seconds, 3600) / 60));
    return rate + L" \u00B7 " + left;
}

}  // namespace ui
