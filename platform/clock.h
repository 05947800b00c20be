#pragma once
// The clock the code measures with, and waiting. Any thread.
#include <cstdint>

namespace platform {

// Monotonic clock in nanoseconds; never decreases.
std::int64_t monotonicNanoseconds();

void sleepMilliseconds(unsigned milliseconds);

}  // namespace platform
