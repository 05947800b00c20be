#include "platform/thread_priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

// The kernel's I/O priority interface, which glibc does not wrap
// (include/uapi/linux/ioprio.h).
constexpr int ioprioWhoProcess = 1;  // with a thread id: that thread alone
constexpr int ioprioClassShift = 13;
constexpr int ioprioClassIdle = 3;
// The nicest CPU priority: the share the scheduler gives what nothing waits for.
constexpr int nicest = 19;

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}

}  // namespace

BackgroundPriority::BackgroundPriority() {
    // On Linux a nice value and an I/O priority set for a thread id hold for
    // that thread alone.
    const int tid = threadId();
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno == 0) {
        cpuBefore = nice;
        cpu = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nicest) == 0;
    }
    const long io = syscall(SYS_ioprio_get, ioprioWhoProcess, tid);
    if (io >= 0) {
        diskBefore = static_cast<int>(io);
        disk = syscall(SYS_ioprio_set, ioprioWhoProcess, tid, ioprioClassIdle << ioprioClassShift) == 0;
    }
}

BackgroundPriority::~BackgroundPriority() {
    const int tid = threadId();
    if (disk)
        syscall(SYS_ioprio_set, ioprioWhoProcess, tid, diskBefore);
    // Refused without CAP_SYS_NICE (or a raised RLIMIT_NICE), as the header says.
    if (cpu)
        setpriority(PRIO_PROCESS, static_cast<id_t>(tid), cpuBefore);
}

}  // namespace platform
