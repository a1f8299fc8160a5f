// The receive ring on a real packet socket: a veth pair between two network namespaces
// of the test's own, frames sent from one end and taken from the ring at the other.
#include "platform/packet_ring.h"

#include <linux/if_packet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/pktdrv/netns_packet_socket.h"

namespace {

constexpr uint16_t TEST_TYPE = 0x88B6;  // local experimental EtherType

int sh(const std::string& cmd) {
    return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// Two namespaces joined by a veth pair (IPv6 off, so that nothing but the test's frames
// pass), removed again.
struct pair_of_ends {
    std::string a = "tvr-a-" + std::to_string(getpid()), b = "tvr-b-" + std::to_string(getpid());
    std::string if_a = "tvra" + std::to_string(getpid()), if_b = "tvrb" + std::to_string(getpid());
    bool ok = false;
    explicit pair_of_ends(int mtu) {
        std::string m = std::to_string(mtu);
        ok = sh("ip netns add " + a) == 0 && sh("ip netns add " + b) == 0 &&
             sh("ip link add " + if_a + " netns " + a + " mtu " + m + " type veth peer name " +
                if_b + " netns " + b + " mtu " + m) == 0;
        for (const auto& [ns, i] : {std::pair{a, if_a}, {b, if_b}}) {
            sh("ip netns exec " + ns + " sysctl -w net.ipv6.conf." + i + ".disable_ipv6=1");
            ok = ok && sh("ip -n " + ns + " link set " + i + " up") == 0;
        }
    }
    ~pair_of_ends() {
        sh("ip netns del " + a);
        sh("ip netns del " + b);
    }
};

// A broadcast frame of `len` bytes whose data tells `mark` and its length.
std::vector<uint8_t> frame(std::size_t len, uint8_t mark) {
    std::vector<uint8_t> f(len);
    for (int i = 0; i < 6; ++i) f[i] = 0xFF;
    f[12] = TEST_TYPE >> 8;
    f[13] = TEST_TYPE & 0xFF;
    for (std::size_t i = 14; i < len; ++i) f[i] = static_cast<uint8_t>(mark + i);
    return f;
}

// The next frame in the ring, waiting on the socket's readiness as the sleep does.
bool next(int fd, packet_ring& r, ring_frame& f) {
    for (int tries = 0; tries < 2; ++tries) {
        if (packet_ring_peek(r, f)) return true;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) return false;
    }
    return packet_ring_peek(r, f);
}

// A pair with the MTU `mtu` on both ends, a socket at each, the ring on the receiving one.
class PacketRing : public ::testing::Test {
  protected:
    std::unique_ptr<pair_of_ends> pair;
    int rx = -1, tx = -1;
    packet_ring ring;

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "network namespaces of the test's own need root";
    }
    // False (with a failure) when any of it is missing.
    bool open_pair(int mtu) {
        pair = std::make_unique<pair_of_ends>(mtu);
        if (!pair->ok) return false;
        rx = packet_socket_in(pair->a, pair->if_a, TEST_TYPE);
        tx = packet_socket_in(pair->b, pair->if_b, TEST_TYPE);
        return rx >= 0 && tx >= 0;
    }
    bool open_ring() {
        std::string err;
        bool ok = packet_ring_open(rx, ring, err);
        EXPECT_TRUE(ok) << err;
        return ok;
    }
    bool send_frame(const std::vector<uint8_t>& f) {
        return send(tx, f.data(), f.size(), 0) == ssize_t(f.size());
    }
    void TearDown() override {
        packet_ring_close(ring);
        if (rx >= 0) close(rx);
        if (tx >= 0) close(tx);
    }
};

TEST_F(PacketRing, FramesComeInOrderWholeAndTheRingGoesRound) {
    ASSERT_TRUE(open_pair(1500));
    ASSERT_TRUE(open_ring());
    const std::size_t sizes[] = {60, 61, 777, 1514};
    // More frames than the ring has slots, a burst at a time.
    for (int burst = 0; burst < 7; ++burst) {
        std::vector<std::vector<uint8_t>> sent;
        for (int i = 0; i < 50; ++i) {
            sent.push_back(frame(sizes[i % 4], static_cast<uint8_t>(burst * 50 + i)));
            ASSERT_TRUE(send_frame(sent.back()));
        }
        for (const auto& want : sent) {
            ring_frame f;
            ASSERT_TRUE(next(rx, ring, f)) << "burst " << burst;
            EXPECT_EQ(f.len, want.size());
            ASSERT_EQ(f.held, want.size());
            EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.held), want);
            packet_ring_done(ring);
        }
    }
    ring_frame none;
    EXPECT_FALSE(packet_ring_peek(ring, none));
    pollfd q{rx, POLLIN, 0};
    EXPECT_EQ(poll(&q, 1, 0), 0) << "nothing left, nothing to wake for";
}

// The kernel drops what the socket queued before the ring: what the ring's users are
// told (they set it up before anyone sends to them).
TEST_F(PacketRing, WhatCameBeforeTheRingIsDroppedWhatCameAfterIsInIt) {
    ASSERT_TRUE(open_pair(1500));
    auto early = frame(100, 1), late = frame(200, 2);
    ASSERT_TRUE(send_frame(early));
    pollfd q{rx, POLLIN, 0};
    ASSERT_EQ(poll(&q, 1, 2000), 1);
    ASSERT_TRUE(open_ring());
    ASSERT_TRUE(send_frame(late));
    ring_frame f;
    ASSERT_TRUE(next(rx, ring, f));
    EXPECT_EQ(std::vector<uint8_t>(f.data, f.data + f.held), late);
    uint8_t buf[2048];
    EXPECT_EQ(recv(rx, buf, sizeof buf, MSG_DONTWAIT), -1);
}

// A frame longer than a slot holds says so: fewer bytes held than it had.
TEST_F(PacketRing, AFrameLongerThanASlotIsShownCut) {
    ASSERT_TRUE(open_pair(4000));
    ASSERT_TRUE(open_ring());
    ASSERT_TRUE(send_frame(frame(3000, 3)));
    ring_frame f;
    ASSERT_TRUE(next(rx, ring, f));
    EXPECT_EQ(f.len, 3000u);
    EXPECT_LT(f.held, f.len);
}

TEST(PacketRingRefused, ASocketOfAnotherKindIsLeftAsItIs) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    packet_ring r;
    std::string err;
    EXPECT_FALSE(packet_ring_open(sv[0], r, err));
    EXPECT_EQ(err, "not a packet socket");
    EXPECT_EQ(r.map, nullptr);
    ASSERT_EQ(send(sv[1], "x", 1, 0), 1);
    char c = 0;
    EXPECT_EQ(recv(sv[0], &c, 1, 0), 1);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
