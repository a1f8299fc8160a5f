// As root: a second program on the driver's own interface (where an emulator's pcap
// sits) asks the server behind pktdrv --interface and gets its answer, in a network
// namespace of the test's own.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"
#include "proto/frame.h"
#include "tests/pktdrv/netns_packet_socket.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

// Checks that a program sharing the driver's interface can query the server and see its reply. The
// test puts a veth pair in a new namespace, runs the driver on one end and opens a raw packet
// socket on that same end. It sends the query twice, to the driver's address and by broadcast.
const uint8_t DRIVER[6] = {0x02, 0, 0, 0, 0x01, 0x01};
const uint8_t EMULATED[6] = {0x02, 0, 0, 0, 0, 0xa1};
const uint8_t BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

TEST(SameHostE2e, ServerAnswersAProgramOnTheDriversInterface) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace and raw packet sockets";
    std::string id = std::to_string(getpid());
    // Linux allows 15 characters in an interface name; a seven-digit process id gives 13 here.
    std::string ns = "tvshe" + id, if_a = "tvshea" + id, if_b = "tvsheb" + id;
    // Declared before w and before the namespace is added, so it runs last, also when an ASSERT
    // returns early. Deleting the namespace takes the veth pair with it.
    struct cleanup {
        std::string ns;
        ~cleanup() { ip({"netns", "del", ns}); }
    } gone{ns};
    ASSERT_EQ(ip({"netns", "add", ns}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "add", if_a, "type", "veth", "peer", "name", if_b}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", if_a, "up"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", if_b, "up"}), 0);

    world w("same-host");
    w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
    w.attach = {"--interface", if_b};  // the readiness check comes from the other end
    // The address is DRIVER in text form; the reply check below compares against those bytes.
    ASSERT_TRUE(w.start_driver({"--interface", if_a, "--address", "02:00:00:00:01:01"}))
        << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    int emu = packet_socket_in(ns, if_a);
    ASSERT_GE(emu, 0);

    for (const uint8_t* to : {DRIVER, BROADCAST}) {
        SCOPED_TRACE(to == DRIVER ? "to the driver's station" : "broadcast");
        std::vector<uint8_t> q(FRAME_MIN, 0);
        set_frame_dest(q.data(), to);
        set_frame_src(q.data(), EMULATED);
        set_frame_type(q.data(), FRAME_TYPE);
        set_frame_cmd(q.data(), QUERY);
        set_frame_seq(q.data(), 9);
        // Three bytes: "HP" and its terminating zero.
        set_frame_len(q.data(), 3);
        std::memcpy(frame_data(q.data()), "HP", 3);
        ASSERT_EQ(send(emu, q.data(), q.size(), 0), ssize_t(q.size()));
        std::vector<uint8_t> got;
        // Bytes 0 to 5 are the destination and 6 to 11 the source, so the query itself, sent from
        // EMULATED, cannot match.
        ASSERT_TRUE(packet_next(emu, got, 3000, [](const uint8_t* f, std::size_t n) {
            return n >= FRAME_HEADER && std::memcmp(f, EMULATED, 6) == 0 &&
                   std::memcmp(f + 6, DRIVER, 6) == 0 && frame_type(f) == FRAME_TYPE;
        })) << "no answer from the server";
        EXPECT_EQ(frame_cmd(got.data()), 0) << "HP is on lpt1";
    }
    close(emu);
    w.server.signal(SIGTERM);
    w.server.wait();
    w.driver.signal(SIGTERM);
    w.driver.wait();
}

}  // namespace
