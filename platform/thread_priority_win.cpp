#include "platform/thread_priority.h"

#include <windows.h>

namespace platform {

BackgroundPriority::BackgroundPriority() {
    // Background mode lowers the thread's CPU, disk and memory priority in one.
    const bool taken = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
    cpu = taken;
    disk = taken;
}

BackgroundPriority::~BackgroundPriority() {
    if (cpu)
        SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
}

}  // namespace platform
