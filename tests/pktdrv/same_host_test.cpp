// As root: another program on the driver's own interface (an emulator's pcap) is heard,
// and the driver never hears its own sends, in a network namespace of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/pktdrv/netns_packet_socket.h"
#include "tests/pktdrv/support.h"

namespace {

const std::vector<uint8_t> TYPE = {0x88, 0xB5};
const std::vector<uint8_t> BROADCAST = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const std::vector<uint8_t> NEIGHBOUR = {0x02, 0, 0, 0, 0, 0xa1};
const std::vector<uint8_t> STRANGER = {0x02, 0, 0, 0, 0, 0x99};

struct private_net {
    std::string ns, if_a, if_b;
    bool ok = false;
    private_net() {
        std::string id = std::to_string(getpid());
        ns = "tvsh" + id;
        if_a = "tvsha" + id;
        if_b = "tvshb" + id;
        ok =
            run({"ip", "netns", "add", ns}) == 0 &&
            run({"ip", "-n", ns, "link", "add", if_a, "type", "veth", "peer", "name", if_b}) == 0 &&
            run({"ip", "-n", ns, "link", "set", if_a, "up"}) == 0 &&
            run({"ip", "-n", ns, "link", "set", if_b, "up"}) == 0;
        ok = ok && eventually(
                       [&] {
                           std::string out;
                           return run({"ip", "-n", ns, "-o", "link", "show", if_a}, &out) == 0 &&
                                  out.find("state UP") != std::string::npos;
                       },
                       5000);
    }
    ~private_net() { run({"ip", "netns", "del", ns}); }
};

// With a socket of its own the program sends past the driver, which then cannot tell a
// send of the program's with another source written in from a neighbour's; relayed, the
// driver sends it itself and the kernel keeps it from the driver's socket.
class SameHost : public ::testing::TestWithParam<bool> {};

TEST_P(SameHost, HearsAnotherProgramOnTheInterfaceButNeverItself) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and raw packet sockets";
    bool relay = GetParam();
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    setenv("PKTDRV_DIR", dir.path.c_str(), 1);
    private_net net;
    ASSERT_TRUE(net.ok) << "could not set up the namespace";
    child drv;
    std::string line;
    std::vector<std::string> args{"--interface", net.if_a};
    if (relay) args.push_back("--relay");
    ASSERT_TRUE(start_driver(drv, args, dir.path + "/err", line,
                             {"ip", "netns", "exec", net.ns}))
        << drv.errors();
    uint16_t h;
    ASSERT_EQ(pd_access(0x60, TYPE, keeper(0), h), 0);
    auto me = pd_address(0x60, h);
    int peer = packet_socket_in(net.ns, net.if_a);
    ASSERT_GE(peer, 0);

    // The driver's own: a broadcast, one to itself, and one with another source written in
    // (the kernel keeps a socket's own sends from it).
    std::vector<std::vector<uint8_t>> own = {make_frame(BROADCAST, me, 0x88B5, 60, 1),
                                             make_frame(me, me, 0x88B5, 60, 2)};
    if (relay) own.push_back(make_frame(BROADCAST, NEIGHBOUR, 0x88B5, 60, 3));
    for (const auto& f : own)
        ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, uint16_t(f.size()), 0}, f), 0);

    // The neighbour's, in this order; only the ones for this station or for all count, and
    // none with this station's source, which are its own sent another way.
    struct sent {
        std::vector<uint8_t> frame;
        bool heard;
    };
    std::vector<sent> cases = {{make_frame(STRANGER, NEIGHBOUR, 0x88B5, 60, 4), false},
                               {make_frame(BROADCAST, me, 0x88B5, 60, 8), false},
                               {make_frame(BROADCAST, NEIGHBOUR, 0x88B5, 100, 5), true},
                               {make_frame(me, NEIGHBOUR, 0x88B5, 1514, 6), true},
                               {make_frame(me, NEIGHBOUR, 0x88B5, 60, 7), true}};
    for (const auto& c : cases)
        ASSERT_EQ(send(peer, c.frame.data(), c.frame.size(), 0), ssize_t(c.frame.size()));
    std::vector<uint8_t> got;
    for (const auto& c : cases) {
        if (!c.heard) continue;
        ASSERT_TRUE(next_frame(0, got, 3000)) << "a frame of the neighbour was not heard";
        EXPECT_EQ(got, c.frame) << "heard something else first (its own send?)";
    }
    EXPECT_FALSE(next_frame(0, got, 200)) << "heard a frame that was not for it";
    close(peer);
}

INSTANTIATE_TEST_SUITE_P(OwnSocketAndRelayed, SameHost, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Relayed" : "OwnSocket"; });

}  // namespace
