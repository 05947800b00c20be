#pragma once
// How many game files may be in flight at once. Over HTTP/1.1 each needs a
// connection of its own: transfersAtOnce. Over HTTP/2 many share one, and
// each gets a share of what the connection brings: no more files travel
// than leave each a share well above the stall rule's floor, so that a slow
// line never makes a file that moves look stalled.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

namespace update {

class FlightWidth {
public:
    // Each file in flight is left at least this many times the stall rule's
    // minimum speed.
    static constexpr std::int64_t shareOverFloor = 16;

    FlightWidth(std::size_t transfersAtOnce, std::size_t streamsAtOnce, std::int64_t minimumBytesPerSecond);

    // `bytes` more arrived, at `now` (monotonic nanoseconds).
    void arrived(std::int64_t bytes, std::int64_t now);
    // Files that may be in flight at `now`.
    std::size_t width(bool multiplexing, std::int64_t now) const;
    // Bytes a second over the last few seconds; -1 until a long enough span
    // has been seen.
    double bytesPerSecond(std::int64_t now) const;

private:
    const std::size_t transfers, streams;
    const std::int64_t floor;
    std::int64_t total = 0;
    // (time, total) of the recent past, oldest first, a sample per step.
    std::deque<std::pair<std::int64_t, std::int64_t>> samples;
};

}  // namespace update
