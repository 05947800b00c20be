#include "update/game/flight_width.h"

#include <algorithm>

namespace update {

namespace {

constexpr std::int64_t millisecond = 1'000'000;
// A sample at most this often, kept this long: the rate follows a line that
// changes within a few seconds.
constexpr std::int64_t sampleStep = 50 * millisecond;
constexpr std::int64_t sampleSpan = 2000 * millisecond;
// A rate over less than this says too little to widen on; so does one over
// fewer bytes, unless the span is long. More would hold a distant player at
// a few files per round trip for longer.
constexpr std::int64_t shortestSpan = 25 * millisecond;
constexpr std::int64_t fewestBytes = 64 * 1024;
constexpr std::int64_t longSpan = 1000 * millisecond;

}  // namespace

FlightWidth::FlightWidth(std::size_t transfersAtOnce, std::size_t streamsAtOnce, std::int64_t minimumBytesPerSecond)
    : transfers(std::max<std::size_t>(transfersAtOnce, 1)),
      streams(std::max(streamsAtOnce, transfers)),
      floor(std::max<std::int64_t>(minimumBytesPerSecond, 1) * shareOverFloor) {}

void FlightWidth::arrived(std::int64_t bytes, std::int64_t now) {
    total += std::max<std::int64_t>(bytes, 0);
    if (samples.empty() || now - samples.back().first >= sampleStep)
        samples.emplace_back(now, total);
    while (samples.size() > 2 && now - samples[1].first >= sampleSpan)
        samples.pop_front();
}

double FlightWidth::bytesPerSecond(std::int64_t now) const {
    if (samples.empty())
        return -1;
    std::int64_t span = now - samples.front().first;
    std::int64_t bytes = total - samples.front().second;
    if (span < shortestSpan || (span < longSpan && bytes < fewestBytes))
        return -1;
    return static_cast<double>(bytes) * 1e9 / static_cast<double>(span);
}

std::size_t FlightWidth::width(bool multiplexing, std::int64_t now) const {
    if (!multiplexing)
        return transfers;
    double rate = bytesPerSecond(now);
    if (rate < 0)
        return transfers;
    double shares = rate / static_cast<double>(floor);
    return shares >= static_cast<double>(streams) ? streams : std::max(transfers, static_cast<std::size_t>(shares));
}

}  // namespace update
