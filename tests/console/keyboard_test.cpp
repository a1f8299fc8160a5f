// kbd_peek and kbd_read over the type-ahead buffer and an input source.
#include "console/key_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "pc/key_buffer.h"

namespace {

// Key words are pushed into the type-ahead buffer, or pulled from a pipe by a source callback, and
// then taken back through kbd_peek, which leaves the key in place, and kbd_read, which removes it.
// Both answer 0 for no key, so an entry of 0 is discarded instead of being delivered. Buffer and
// source outlive a single test, so the fixture flushes on both sides of it and detaches the source
// before the last flush.
class Keyboard : public ::testing::Test {
  protected:
    void SetUp() override { pc_kbd_flush(); }
    void TearDown() override {
        pc_kbd_set_source(-1, nullptr);
        pc_kbd_flush();
    }
};

TEST_F(Keyboard, NoKeyWaiting) {
    EXPECT_EQ(kbd_peek(), 0);
    EXPECT_EQ(kbd_read(), 0);  // no key and no source: nothing can come
}

TEST_F(Keyboard, PeekLeavesTheKeyAndReadTakesIt) {
    ASSERT_TRUE(pc_kbd_push(0x4400));
    ASSERT_TRUE(pc_kbd_push(0x1579));
    EXPECT_EQ(kbd_peek(), 0x4400);
    EXPECT_EQ(kbd_peek(), 0x4400);
    EXPECT_EQ(kbd_read(), 0x4400);
    EXPECT_EQ(kbd_peek(), 0x1579);
    EXPECT_EQ(kbd_read(), 0x1579);
    EXPECT_EQ(kbd_peek(), 0);
}

TEST_F(Keyboard, ZeroKeyWordCountsAsNoKey) {
    ASSERT_TRUE(pc_kbd_push(0x0000));
    EXPECT_EQ(kbd_peek(), 0);
    uint16_t key;
    EXPECT_FALSE(pc_kbd_status(&key)) << "the 0 entry should have left the buffer";

    ASSERT_TRUE(pc_kbd_push(0x0000));
    ASSERT_TRUE(pc_kbd_push(0x0000));
    // One peek has to skip the whole run of 0 entries, not just the first, to reach 0x3B00.
    ASSERT_TRUE(pc_kbd_push(0x3B00));
    EXPECT_EQ(kbd_peek(), 0x3B00);
    EXPECT_EQ(kbd_read(), 0x3B00);

    ASSERT_TRUE(pc_kbd_push(0x0000));
    ASSERT_TRUE(pc_kbd_push(0x1559));
    EXPECT_EQ(kbd_read(), 0x1559);
}

TEST_F(Keyboard, FullBufferDropsTheNewKey) {
    for (int i = 0; i < KBD_BUFFER_KEYS; ++i)
        ASSERT_TRUE(pc_kbd_push(static_cast<uint16_t>(0x1E61 + i))) << i;
    EXPECT_FALSE(pc_kbd_push(0x4400));
    for (int i = 0; i < KBD_BUFFER_KEYS; ++i) EXPECT_EQ(kbd_read(), 0x1E61 + i) << i;
    EXPECT_EQ(kbd_peek(), 0);
    // The ring goes on working after it wrapped.
    EXPECT_TRUE(pc_kbd_push(0x4300));
    EXPECT_EQ(kbd_read(), 0x4300);
}

// A source that turns each byte of a pipe into a key word, as the terminal does.
int pipe_fds[2] = {-1, -1};

// The pipe is non-blocking, so an empty one makes read return -1 and the result is still true;
// only a return of 0, with every write end closed, reports the end.
bool pull_pipe() {
    unsigned char b;
    ssize_t n;
    while ((n = read(pipe_fds[0], &b, 1)) == 1) pc_kbd_push(static_cast<uint16_t>(0x3A00 + b));
    return n != 0;  // end of input when the writer has gone
}

class KeyboardSource : public Keyboard {
  protected:
    void SetUp() override {
        Keyboard::SetUp();
        ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK), 0);
        pc_kbd_set_source(pipe_fds[0], pull_pipe);
    }
    void TearDown() override {
        // The source is detached before its descriptor is closed, so nothing can poll or read a
        // closed descriptor.
        Keyboard::TearDown();
        close(pipe_fds[0]);
        if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    }
};

TEST_F(KeyboardSource, PeekPullsPendingInputWithoutWaiting) {
    EXPECT_EQ(kbd_peek(), 0);
    ASSERT_EQ(write(pipe_fds[1], "\x01\x02", 2), 2);
    EXPECT_EQ(kbd_peek(), 0x3A01);
    EXPECT_EQ(kbd_read(), 0x3A01);
    EXPECT_EQ(kbd_read(), 0x3A02);
}

TEST_F(KeyboardSource, ReadWaitsForTheNextKey) {
    std::thread typist([] {
        // The delay lets kbd_read most likely start on an empty buffer, so that it really has to
        // wait.
        usleep(20000);
        ssize_t r = write(pipe_fds[1], "\x05", 1);
        (void)r;
    });
    EXPECT_EQ(kbd_read(), 0x3A05);
    typist.join();
}

TEST_F(KeyboardSource, ReadWaitsPastAZeroEntry) {
    ASSERT_TRUE(pc_kbd_push(0x0000));
    std::thread typist([] {
        usleep(20000);
        ssize_t r = write(pipe_fds[1], "\x06", 1);
        (void)r;
    });
    EXPECT_EQ(kbd_read(), 0x3A06);
    typist.join();
}

TEST_F(KeyboardSource, ReadGivesUpWhenTheInputEnds) {
    close(pipe_fds[1]);
    // Marks the write end as closed, so TearDown does not close the same number again.
    pipe_fds[1] = -1;
    EXPECT_EQ(kbd_read(), 0);
    EXPECT_FALSE(pc_kbd_has_source());
}

}  // namespace
