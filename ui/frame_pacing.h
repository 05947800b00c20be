#pragma once
// Whether the window composes and presents a frame now: the one rule of the
// main loop's drawing. It is given the time, so tests need no clock.
#include <cstdint>
#include <optional>

namespace ui {

// What differs between the frame the inputs make and the frame on screen.
enum class FrameChange {
    None,     // nothing: an idle window presents nothing
    Figures,  // only the worker's figures: status text, both bars, speed line
    Other,    // a flag, the pointer or hover (figures may have changed too)
};

class FramePacer {
public:
    // The worker's figures change many times a second. Twenty frames a second
    // follow them smoothly; more cost the window thread (and, under Wine, the
    // wineserver) for nothing the eye keeps.
    static constexpr std::int64_t figuresIntervalNanoseconds = 50'000'000;

    // True when a frame with this change is presented at `now` (monotonic
    // nanoseconds), which then counts as the last presentation. Figures wait
    // until the interval has passed since the last frame presented; anything
    // else shows at once.
    bool admit(FrameChange change, std::int64_t now);

private:
    std::optional<std::int64_t> lastPresented;
};

}  // namespace ui
