// The one sleep and its door: watched descriptors wake it and reach their handlers.
#include "platform/sleep.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/attention.h"

namespace {

struct pipe_pair {
    int r = -1, w = -1;
    pipe_pair() {
        int fds[2];
        if (pipe2(fds, O_NONBLOCK) == 0) {  // handlers read without blocking
            r = fds[0];
            w = fds[1];
        }
    }
    ~pipe_pair() {
        close(r);
        close(w);
    }
    void put(char c) const { ASSERT_EQ(write(w, &c, 1), 1); }
};

// What a handler saw, and what it reads off.
struct seen {
    std::vector<int> fds;
    std::vector<short> revents;
    std::string bytes;
};

void record(int fd, short revents, void* data) {
    auto* s = static_cast<seen*>(data);
    s->fds.push_back(fd);
    s->revents.push_back(revents);
    char c;
    if (read(fd, &c, 1) == 1) s->bytes += c;
}

class Sleep : public ::testing::Test {
  protected:
    void SetUp() override {
        attention.store(0);
        sleep_time_take();
    }
    void TearDown() override { attention.store(0); }
};

TEST_F(Sleep, AWatchedDescriptorEndsTheSleepAndReachesItsHandler) {
    pipe_pair p;
    seen s;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.r, POLLIN, record, &s, err)) << err;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        p.put('x');
    });
    sleep_wait(60000);  // would hang the test if the descriptor were not watched
    writer.join();
    sleep_unwatch(p.r);
    ASSERT_EQ(s.fds, std::vector<int>{p.r});
    EXPECT_TRUE(s.revents[0] & POLLIN);
    EXPECT_EQ(s.bytes, "x");
    EXPECT_GE(sleep_time_take(), 20000u) << "the wait counts as sleep";
}

TEST_F(Sleep, AnUnwatchedDescriptorNeitherWakesNorIsHandled) {
    pipe_pair p;
    seen s;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.r, POLLIN, record, &s, err));
    sleep_unwatch(p.r);
    sleep_unwatch(p.r);  // twice: nothing
    p.put('y');
    sleep_wait(40);
    EXPECT_TRUE(s.fds.empty());
    EXPECT_GE(sleep_time_take(), 30000u) << "it slept the whole timeout";
}

TEST_F(Sleep, WatchingAgainReplacesEventsHandlerAndData) {
    pipe_pair p;
    seen first, second;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.w, POLLIN, record, &first, err));  // a write end never reads
    ASSERT_TRUE(sleep_watch(
        p.w, POLLOUT,
        [](int fd, short ev, void* d) {
            static_cast<seen*>(d)->fds.push_back(fd);
            static_cast<seen*>(d)->revents.push_back(ev);
        },
        &second, err));
    sleep_wait(60000);  // POLLOUT on an empty pipe: at once
    sleep_unwatch(p.w);
    EXPECT_TRUE(first.fds.empty());
    ASSERT_EQ(second.fds, std::vector<int>{p.w});
    EXPECT_TRUE(second.revents[0] & POLLOUT);
}

TEST_F(Sleep, AWatchWithoutAHandlerOnlyWakes) {
    pipe_pair p;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.r, POLLIN, nullptr, nullptr, err));
    p.put('z');
    sleep_wait(60000);
    sleep_unwatch(p.r);
    char c;
    EXPECT_EQ(read(p.r, &c, 1), 1) << "nobody read it: the caller's pass does";
}

// A handler may change the watches: here it ends its own and starts another's, which
// the same sleep does not call (it was not polled), the next one does.
seen* chained;
int chained_fd = -1;
void hand_over(int fd, short revents, void* data) {
    record(fd, revents, data);
    sleep_unwatch(fd);
    std::string err;
    sleep_watch(chained_fd, POLLIN, record, chained, err);
}

TEST_F(Sleep, AHandlerMayWatchAndUnwatch) {
    pipe_pair a, b;
    seen sa, sb;
    chained = &sb;
    chained_fd = b.r;
    std::string err;
    ASSERT_TRUE(sleep_watch(a.r, POLLIN, hand_over, &sa, err));
    a.put('1');
    b.put('2');
    sleep_wait(60000);
    EXPECT_EQ(sa.bytes, "1");
    EXPECT_TRUE(sb.fds.empty());
    a.put('3');  // no longer watched
    sleep_wait(60000);
    sleep_unwatch(b.r);
    EXPECT_EQ(sa.bytes, "1");
    EXPECT_EQ(sb.bytes, "2");
}

// A handler that sleeps in its turn (a wait inside a receiver, say) leaves the outer
// sleep's list of what was ready intact.
void sleep_inside(int fd, short revents, void* data) {
    record(fd, revents, data);
    sleep_wait(0);
}

TEST_F(Sleep, AHandlerMaySleepInItsTurn) {
    pipe_pair a, b;
    seen sa, sb;
    std::string err;
    ASSERT_TRUE(sleep_watch(a.r, POLLIN, sleep_inside, &sa, err));
    ASSERT_TRUE(sleep_watch(b.r, POLLIN, record, &sb, err));
    a.put('a');
    b.put('b');
    sleep_wait(60000);
    sleep_unwatch(a.r);
    sleep_unwatch(b.r);
    EXPECT_EQ(sa.bytes, "a");
    EXPECT_EQ(sb.bytes, "b") << "read once, by the inner or the outer sleep";
    EXPECT_FALSE(sb.fds.empty());
}

TEST_F(Sleep, RaisedAttentionDoesNotSleepButStillHandsOnWhatIsReady) {
    pipe_pair p;
    seen s;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.r, POLLIN, record, &s, err));
    attention_set();
    sleep_wait(60000);  // at once, nothing ready
    EXPECT_TRUE(s.fds.empty());
    p.put('q');
    sleep_wait(60000);
    sleep_unwatch(p.r);
    EXPECT_EQ(s.bytes, "q");
}

TEST_F(Sleep, AttentionFromAnotherThreadEndsTheSleep) {
    std::thread raiser([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        attention_set();
    });
    sleep_wait(60000);
    raiser.join();
    EXPECT_EQ(attention.load(), 1);
}

using std::chrono::milliseconds;
using std::chrono::steady_clock;

long ms_since(steady_clock::time_point t0) {
    return static_cast<long>(
        std::chrono::duration_cast<milliseconds>(steady_clock::now() - t0).count());
}

TEST_F(Sleep, AShorterTimeOutIsKeptAfterALongerOneThatDidNotRunOut) {
    pipe_pair p;
    seen s;
    std::string err;
    ASSERT_TRUE(sleep_watch(p.r, POLLIN, record, &s, err));
    p.put('x');
    auto t0 = steady_clock::now();
    sleep_wait(60000);  // ends at once: something is ready
    EXPECT_LT(ms_since(t0), 5000);
    t0 = steady_clock::now();
    sleep_wait(40);
    long took = ms_since(t0);
    sleep_unwatch(p.r);
    EXPECT_GE(took, 35);
    EXPECT_LT(took, 5000) << "the earlier call's minute, not these 40 ms";
}

TEST_F(Sleep, ATimeOutThatRanOutEndsNoLaterSleep) {
    sleep_wait(10);
    std::thread raiser([] {
        std::this_thread::sleep_for(milliseconds(80));
        attention_set();
    });
    auto t0 = steady_clock::now();
    sleep_wait(-1);
    long woken = ms_since(t0);
    raiser.join();
    attention.store(0);
    EXPECT_GE(woken, 60) << "the deadline that passed ended this sleep too";
    t0 = steady_clock::now();
    sleep_wait(150);
    EXPECT_GE(ms_since(t0), 140);
}

// What the kernel's wait set refuses (a regular file, /dev/null) is ready at once, as
// poll says of it, and reaches its handler.
TEST_F(Sleep, AFileThatIsAlwaysReadyEndsTheSleepAtOnce) {
    char dir[] = "/tmp/sleep-file-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/always-ready";
    int made = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(made, 0);
    ASSERT_EQ(write(made, "f", 1), 1);
    close(made);
    const char* paths[] = {file.c_str(), "/dev/null"};
    for (const char* path : paths) {
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        seen s;
        std::string err;
        ASSERT_TRUE(sleep_watch(fd, POLLIN, record, &s, err)) << path;
        auto t0 = std::chrono::steady_clock::now();
        sleep_wait(60000);
        auto took = std::chrono::steady_clock::now() - t0;
        sleep_unwatch(fd);
        close(fd);
        EXPECT_LT(took, std::chrono::seconds(5)) << path;
        ASSERT_EQ(s.fds, std::vector<int>{fd}) << path;
        EXPECT_TRUE(s.revents[0] & POLLIN) << path;
    }
    unlink(file.c_str());
    rmdir(dir);
}

// A descriptor closed while watched whose number a new one takes, watched again: the
// sleep waits for the new one, not for what is left of the old one (here held open by a
// copy, with a byte waiting in it).
TEST_F(Sleep, ANumberWatchedAgainIsTheNewDescriptors) {
    pipe_pair old_pipe, new_pipe;
    seen s;
    std::string err;
    int n = old_pipe.r;
    int copy = dup(n);
    ASSERT_GE(copy, 0);
    ASSERT_TRUE(sleep_watch(n, POLLIN, record, &s, err));
    old_pipe.put('o');
    ASSERT_EQ(dup2(new_pipe.r, n), n);  // closes the old read end; the copy keeps it open
    ASSERT_TRUE(sleep_watch(n, POLLIN, record, &s, err));
    sleep_wait(0);  // what the number had seen before it changed hands may come once
    s = seen{};
    auto t0 = std::chrono::steady_clock::now();
    sleep_wait(40);
    auto slept = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(s.fds.empty()) << "woken by the old descriptor's byte";
    EXPECT_GE(slept, std::chrono::milliseconds(30));
    new_pipe.put('n');
    sleep_wait(60000);
    sleep_unwatch(n);
    close(copy);
    EXPECT_EQ(s.bytes, "n");
}

TEST(SleepWatch, RefusesWhatCannotBePolled) {
    struct {
        int fd;
        short events;
        const char* says;
    } cases[] = {
        {-1, POLLIN, "sleep_watch: no descriptor"},
        {0, 0, "sleep_watch: no events"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(sleep_watch(c.fd, c.events, nullptr, nullptr, err));
        EXPECT_EQ(err, c.says);
    }
}

}  // namespace
