// The station filter's type test, run by the kernel on a datagram socket pair (whose
// datagrams count as for this host): templates of every load size, frames that match,
// differ in one byte or are too short.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "attach/packet_filter.h"

namespace {

// Puts a station_filter on one end of a socket pair, sends a frame from the other end and takes
// the frame as passed if it comes out at full length. The filter must be attached before the send,
// because the kernel applies it as the datagram is queued. frame_with builds the frames, with the
// bytes under test at offset 12, where an Ethernet frame has its type. One test runs a table of
// templates and frames through this, the other shows that nothing_filter lets no frame in.
bool passes(const std::vector<uint8_t>& type, const std::vector<uint8_t>& frame) {
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    std::string err;
    EXPECT_TRUE(attach_filter(sv[1], station_filter(type.data(), type.size()), true, err)) << err;
    // The sender is told the full size even for a frame the filter drops, so the verdict shows
    // only on the receiving end.
    EXPECT_EQ(send(sv[0], frame.data(), frame.size(), 0), ssize_t(frame.size()));
    uint8_t buf[2048];
    // A dropped frame leaves the queue empty and a waiting recv would hang; this one returns -1,
    // which equals no frame size.
    ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    close(sv[0]);
    close(sv[1]);
    return n == ssize_t(frame.size());
}

std::vector<uint8_t> frame_with(const std::vector<uint8_t>& at12, std::size_t len = 60) {
    // No template below contains 0xEE, so a filter that looks at the wrong offset cannot match by
    // chance.
    std::vector<uint8_t> f(len, 0xEE);
    // The len bound cuts the type short: a 14-byte frame gets two of its bytes, a 12-byte frame
    // none.
    for (std::size_t i = 0; i < at12.size() && 12 + i < len; i++) f[12 + i] = at12[i];
    return f;
}

TEST(StationFilter, TakesExactlyTheFramesOfItsTemplate) {
    const std::vector<uint8_t> t16 = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    struct {
        const char* what;
        std::vector<uint8_t> type, at12;
        std::size_t len;
        bool taken;
    } cases[] = {
        {"empty template takes every type", {}, {0x12, 0x34}, 60, true},
        {"two bytes", {0x80, 0x86}, {0x80, 0x86}, 60, true},
        {"two bytes, second differs", {0x80, 0x86}, {0x80, 0x87}, 60, false},
        {"one byte", {0x80}, {0x80, 0x00}, 60, true},
        {"one byte differs", {0x80}, {0x81, 0x86}, 60, false},
        {"three bytes", {0x80, 0x86, 0x07}, {0x80, 0x86, 0x07}, 60, true},
        {"three bytes, last differs", {0x80, 0x86, 0x07}, {0x80, 0x86, 0x08}, 60, false},
        {"five bytes", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 60, true},
        {"five bytes, last differs", {1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, 60, false},
        {"sixteen bytes", t16, t16, 60, true},
        {"sixteen bytes, tenth differs",
         t16,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 11, 12, 13, 14, 15, 16},
         60,
         false},
        {"frame ends inside the template", {0x80, 0x86, 0x07}, {0x80, 0x86}, 14, false},
        {"frame ends before the type", {0x80, 0x86}, {}, 12, false},
    };
    // Most of the frames that must fail differ in the template's last byte, so a comparison that
    // stopped early would let them through.
    for (const auto& c : cases)
        EXPECT_EQ(passes(c.type, frame_with(c.at12, c.len)), c.taken) << c.what;
}

TEST(StationFilter, TheNothingFilterTakesNothing) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv), 0);
    std::string err;
    ASSERT_TRUE(attach_filter(sv[1], nothing_filter(), false, err)) << err;
    auto f = frame_with({0x80, 0x86});
    ASSERT_EQ(send(sv[0], f.data(), f.size(), 0), ssize_t(f.size()));
    uint8_t buf[100];
    EXPECT_LT(recv(sv[1], buf, sizeof buf, MSG_DONTWAIT), 0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
