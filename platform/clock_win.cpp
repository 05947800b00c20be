/*
 * Turns performance counter ticks into nanoseconds and sleeps through Sleep.
 */
#include "platform/clock.h"

#include <windows.h>

namespace platform {

std::int64_t monotonicNanoseconds() {
    static const std::int64_t frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<std::int64_t>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    std::int64_t seconds = now.QuadPart / frequency;
    std::int64_t rest = now.QuadPart % frequency;
    // Splitting off whole seconds keeps the products small: at 10000000 ticks a second, 25000000
    // ticks are 2 s and 5000000 over, giving 2500000000.
    return seconds * 1000000000 + rest * 1000000000 / frequency;
}

void sleepMilliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace platform
