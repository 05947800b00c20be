/*
 * Reads the system's monotonic clock as a single count of nanoseconds, and sleeps for
 * milliseconds, going on with the time left when a signal interrupts.
 */
#include "platform/clock.h"

#include <cerrno>
#include <ctime>

namespace platform {

std::int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepMilliseconds(unsigned milliseconds) {
    timespec duration{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000L};
    while (nanosleep(&duration, &duration) != 0 && errno == EINTR) {
    }
}

}  // namespace platform
