// A helper thread gives way to the main loop: SCHED_BATCH at its own nice value, the
// thread that started it untouched.
#include "platform/helper_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

namespace {

int nice_of_this_thread() {
    errno = 0;
    return getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
}

TEST(HelperThread, TakesTheBatchPolicyAndItsNiceValueAlone) {
    const int policy_before = sched_getscheduler(0);
    const int nice_before = nice_of_this_thread();
    int policy = -1, nice = -1;
    bool ok = false;
    std::string err;
    std::thread t([&] {
        ok = helper_thread_start(7, err);
        policy = sched_getscheduler(0);
        nice = nice_of_this_thread();
    });
    t.join();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(policy, SCHED_BATCH);
    EXPECT_EQ(nice, 7);
    // Policy and nice value are the thread's: the main loop's stay as they were.
    EXPECT_EQ(sched_getscheduler(0), policy_before);
    EXPECT_EQ(nice_of_this_thread(), nice_before);
}

}  // namespace
