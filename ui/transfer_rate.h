#pragma once
// The speed and time-left line shown while game files download: the bytes
// received over the last few seconds, and what is left at that rate.
#include <cstdint>
#include <deque>
#include <string>

namespace ui {

class TransferRate {
public:
    // How far back the rate looks: long enough to be steady, short enough to
    // follow a change of speed.
    static constexpr std::int64_t windowNanoseconds = 3'000'000'000;

    // A reading: the count of bytes received so far at monotonic time now.
    void add(std::int64_t now, std::int64_t received);
    void clear() { samples.clear(); }
    // Bytes a second over the window; 0 until a reading is older than a tenth
    // of a second.
    double bytesPerSecond() const;

private:
    struct Sample {
        std::int64_t time;
        std::int64_t received;
    };
    std::deque<Sample> samples;
};

// "12.4 MB/s · 3 min left" (MB = 2^20 bytes, like every size the launcher
// shows); without a rate yet, the rate alone.
std::wstring transferRateText(double bytesPerSecond, std::int64_t bytesLeft);

}  // namespace ui
