#pragma once
// Background work that the player must never feel: the calling thread's CPU
// and disk priority lowered for as long as a BackgroundPriority lives.
//
// Threads: belongs to the thread that made it, which alone it lowers.

namespace platform {

class BackgroundPriority {
public:
    // Lowers the calling thread: the least CPU share the system gives, and
    // disk reads served only when nothing else asks for the disk (where the
    // system's I/O scheduler honours it). Failing to lower is no error: the
    // work goes on at the priority it had.
    BackgroundPriority();
    // Gives back what the system lets an unprivileged thread take back: on
    // Windows both, on Linux the disk class. Linux does not let a thread
    // raise its CPU priority again without a privilege, so work that must
    // end at normal priority runs lowered on a thread of its own.
    ~BackgroundPriority();
    BackgroundPriority(const BackgroundPriority&) = delete;
    BackgroundPriority& operator=(const BackgroundPriority&) = delete;

    // Whether the system took both the CPU and the disk priority.
    bool lowered() const { return cpu && disk; }

private:
    bool cpu = false;
    bool disk = false;
    int cpuBefore = 0;  // what the destructor gives back
    int diskBefore = 0;
};

}  // namespace platform
