// The background priority of a thread, as Linux reports it.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/thread_priority.h"

namespace {

int threadId() {
    return static_cast<int>(syscall(SYS_gettid));
}
// Linux keeps a nice value per thread, so passing a thread id here reads that thread and not the
// whole process.
int niceOf(int tid) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}
int ioClassOf(int tid) {
    // The class sits above the low 13 bits of the result: class 3 with data 0 is 0x6000, and
    // 0x6000 >> 13 is 3.
    return static_cast<int>(syscall(SYS_ioprio_get, 1, tid)) >> 13;
}

}  // namespace

TEST(BackgroundPriority, LowersTheCallingThreadAloneAndGivesBackItsDiskClass) {
    const int mine = threadId();
    const int myNice = niceOf(mine);
    const int myIoClass = ioClassOf(mine);
    std::thread background([&] {
        const int tid = threadId();
        const int ioBefore = ioClassOf(tid);
        {
            platform::BackgroundPriority low;
            EXPECT_TRUE(low.lowered());
            EXPECT_EQ(niceOf(tid), 19);
            EXPECT_EQ(ioClassOf(tid), 3);  // idle
            EXPECT_EQ(niceOf(mine), myNice);
            EXPECT_EQ(ioClassOf(mine), myIoClass);
        }
        // Only the disk class is expected back. Raising a thread's nice priority again normally
        // takes a privilege, so the test lowers a thread of its own.
        EXPECT_EQ(ioClassOf(tid), ioBefore);
    });
    background.join();
    EXPECT_EQ(niceOf(mine), myNice);
}
