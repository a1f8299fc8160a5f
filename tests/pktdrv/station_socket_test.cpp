// As root: the packet socket that an interface driver passes to each registered program,
// on a veth pair between two private network namespaces. Program A speaks the wire
// protocol itself here, to hold the passed descriptor; station B sends through its own
// driver and the system's transport.
#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/attention.h"
#include "platform/sleep.h"
#include "proto/pd_wire.h"
#include "tests/pktdrv/support.h"
#include "tests/pktdrv/wire_program.h"

namespace {

std::size_t open_descriptors() {
    std::size_t n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (d && readdir(d)) n++;
    if (d) closedir(d);
    return n;
}

class StationSocket : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and packet sockets";
        ASSERT_FALSE(dir.path.empty());
        setenv("PKTDRV_DIR", dir.path.c_str(), 1);
        net = std::make_unique<veth_pair>();
        ASSERT_TRUE(net->ok) << "could not set up the namespaces";
        std::string line;
        ASSERT_TRUE(start_driver(a, {"--interface", net->if_a, "--vector", "0x60"},
                                 dir.path + "/ea", line, net->in(net->ns_a)))
            << a.errors();
        ASSERT_TRUE(start_driver(b, {"--interface", net->if_b, "--vector", "0x61"},
                                 dir.path + "/eb", line, net->in(net->ns_b)))
            << b.errors();
        // B's own address, from a handle of a type nobody sends here.
        ASSERT_EQ(pd_access(0x61, {0x12, 0x34}, keeper(3), hb), 0);
        mb = pd_address(0x61, hb);
        ASSERT_EQ(mb.size(), 6u);
    }
    void TearDown() override { pd_get_transport().hang_up(); }

    // Sends `f` from station B.
    void from_b(const std::vector<uint8_t>& f) {
        ASSERT_EQ(pd(0x61, PD_SEND_PKT, {0, 0, uint16_t(f.size()), 0}, f), 0);
    }

    temp_dir dir;
    std::unique_ptr<veth_pair> net;
    child a, b;
    uint16_t hb = 0;
    std::vector<uint8_t> mb;
};

TEST_F(StationSocket, TakesOnlyItsTypeForItsStation) {
    wire_program p;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    uint16_t h = 0;
    bool flagged = false;
    int sock = p.access({0x80, 0x86}, h, flagged);
    ASSERT_GE(sock, 0) << "no socket passed with the access_type reply";
    EXPECT_TRUE(flagged);
    auto ma = p.address(h);
    ASSERT_EQ(ma.size(), 6u);

    const std::vector<uint8_t> broadcast(6, 0xFF), group = {0x01, 0x00, 0x5E, 0, 0, 9},
                                                   stranger = {0x02, 0x99, 0x99, 0x99, 0x99, 0x99};
    auto mine = make_frame(ma, mb, 0x8086, 1514, 1);
    auto to_all = make_frame(broadcast, mb, 0x8086, 60, 2);
    auto to_group = make_frame(group, mb, 0x8086, 70, 3);
    auto last = make_frame(ma, mb, 0x8086, 80, 4);
    from_b(make_frame(ma, mb, 0x0800, 100, 5));        // another type
    from_b(make_frame(stranger, mb, 0x8086, 100, 6));  // another station
    from_b(mine);
    from_b(to_all);
    from_b(make_frame(ma, mb, 0x8087, 100, 7));  // shares the first byte only
    from_b(to_group);
    from_b(last);
    auto got = frames_on(sock, 3000);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], mine);
    EXPECT_EQ(got[1], to_all);
    EXPECT_EQ(got[2], to_group);
    EXPECT_EQ(got[3], last);

    // What the program sends goes out on it, and does not come back to it.
    auto out = make_frame(broadcast, ma, 0x8086, 300, 8);
    ASSERT_EQ(send(sock, out.data(), out.size(), 0), ssize_t(out.size()));
    EXPECT_TRUE(frames_on(sock, 300).empty());
    close(sock);
}

TEST_F(StationSocket, AProgramCannotDetachOrReplaceTheFilter) {
    wire_program p;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    uint16_t h = 0;
    bool flagged;
    int sock = p.access({0x80, 0x86}, h, flagged);
    ASSERT_GE(sock, 0);
    auto ma = p.address(h);
    int zero = 0;
    EXPECT_NE(setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &zero, sizeof zero), 0);
    EXPECT_EQ(errno, EPERM);
    sock_filter all = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFF);
    sock_fprog prog{1, &all};
    EXPECT_NE(setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog), 0);
    EXPECT_EQ(errno, EPERM);
    int off = 0;
    EXPECT_NE(setsockopt(sock, SOL_SOCKET, SO_LOCK_FILTER, &off, sizeof off), 0);
    from_b(make_frame(ma, mb, 0x0800, 100, 1));
    auto mine = make_frame(ma, mb, 0x8086, 100, 2);
    from_b(mine);
    auto got = frames_on(sock, 3000);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], mine);
    close(sock);
}

TEST_F(StationSocket, ReleaseAndTerminateLeaveAKeptCopyDeaf) {
    wire_program p;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    uint16_t h = 0;
    bool flagged;
    int kept = p.access({0x80, 0x86}, h, flagged);
    ASSERT_GE(kept, 0);
    auto ma = p.address(h);
    ASSERT_EQ(p.simple(PD_RELEASE_TYPE, h), 0);
    from_b(make_frame(ma, mb, 0x8086, 100, 1));
    EXPECT_TRUE(frames_on(kept, 500).empty()) << "a released socket still hears its type";
    close(kept);

    // The type is free again, and terminate unhooks the new socket as the driver ends.
    kept = p.access({0x80, 0x86}, h, flagged);
    ASSERT_GE(kept, 0);
    auto first = make_frame(ma, mb, 0x8086, 100, 2);
    from_b(first);
    ASSERT_EQ(frames_on(kept, 3000).size(), 1u);
    ASSERT_EQ(p.simple(PD_TERMINATE, h), 0);
    EXPECT_NE(a.wait_exit(3000), -1) << "the driver did not end";
    from_b(make_frame(ma, mb, 0x8086, 100, 3));
    EXPECT_TRUE(frames_on(kept, 500).empty()) << "a terminated driver's socket still hears";
    close(kept);
}

TEST_F(StationSocket, TheTransportClosesItsCopyAtReleaseAndTerminate) {
    std::size_t before = open_descriptors();
    uint16_t h = 0;
    ASSERT_EQ(pd_access(0x60, {0x80, 0x86}, keeper(0), h), 0);
    auto ma = pd_address(0x60, h);
    // The connection to the driver at 0x60 and the passed socket.
    EXPECT_EQ(open_descriptors(), before + 2);
    ASSERT_EQ(pd(0x60, PD_RELEASE_TYPE, {0, h, 0, 0}, {}), 0);
    EXPECT_EQ(open_descriptors(), before + 1);
    ASSERT_EQ(pd_access(0x60, {0x80, 0x86}, keeper(0), h), 0);
    EXPECT_EQ(open_descriptors(), before + 2);
    ASSERT_EQ(pd(0x60, PD_TERMINATE, {0, h, 0, 0}, {}), 0);
    EXPECT_EQ(open_descriptors(), before + 1);
}

TEST_F(StationSocket, TwoProgramsWithTwoTypesEachGetTheirOwn) {
    wire_program p, q;
    ASSERT_TRUE(p.connect_to(dir.path, 0x60));
    ASSERT_TRUE(q.connect_to(dir.path, 0x60));
    const uint16_t types[4] = {0x8086, 0x9001, 0x9002, 0x88B5};
    int socks[4];
    uint16_t h[4];
    bool flagged;
    for (int i = 0; i < 4; i++) {
        wire_program& who = i < 2 ? p : q;
        socks[i] = who.access({uint8_t(types[i] >> 8), uint8_t(types[i])}, h[i], flagged);
        ASSERT_GE(socks[i], 0) << i;
    }
    auto ma = p.address(h[0]);
    std::vector<uint8_t> sent[4];
    for (int i = 0; i < 4; i++) {
        sent[i] = make_frame(ma, mb, types[i], 100 + i, uint8_t(i));
        from_b(sent[i]);
    }
    for (int i = 0; i < 4; i++) {
        auto got = frames_on(socks[i], 3000);
        ASSERT_EQ(got.size(), 1u) << "type " << std::hex << types[i];
        EXPECT_EQ(got[0], sent[i]);
        close(socks[i]);
    }
}

TEST_F(StationSocket, StatisticsCountFramesReceivedSentAndRefused) {
    uint16_t h = 0;
    ASSERT_EQ(pd_access(0x60, {0x80, 0x86}, half_refuser, h), 0);
    auto ma = pd_address(0x60, h);
    refuser_offers = 0;
    for (int i = 0; i < 4; i++) from_b(make_frame(ma, mb, 0x8086, 100, uint8_t(i)));
    for (int i = 0; i < 300 && refuser_offers < 4; i++) {
        attention.store(0);
        sleep_wait(10);
    }
    ASSERT_EQ(refuser_offers, 4);
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 200, 0}, make_frame(mb, ma, 0x8086, 200, 9)), 0);
    pd_call_out o;
    ASSERT_EQ(pd(0x60, PD_GET_STATISTICS, {0, h, 0, 0}, {}, &o), 0);
    ASSERT_EQ(o.data_len, PD_STATS_SIZE);
    EXPECT_EQ(pd_get32(o.data + 0), 4u);    // packets in
    EXPECT_EQ(pd_get32(o.data + 4), 3u);    // packets out
    EXPECT_EQ(pd_get32(o.data + 8), 400u);  // bytes in
    EXPECT_EQ(pd_get32(o.data + 12), 600u);
    EXPECT_EQ(pd_get32(o.data + 24), 2u);  // refused by the receiver
}

}  // namespace

namespace {

// --drop-rate on an interface: frames no longer pass through the driver, so the program
// loses them as it reads (and as it sends), and counts them.
TEST_F(StationSocket, DropRateLosesFramesInTheProgramsOwnPath) {
    child c;
    std::string line;
    ASSERT_TRUE(start_driver(c, {"--interface", net->if_a, "--vector", "0x62", "--drop-rate", "1"},
                             dir.path + "/ec", line, net->in(net->ns_a)))
        << c.errors();
    uint16_t h = 0;
    clear_box(2);
    ASSERT_EQ(pd_access(0x62, {0x80, 0x86}, keeper(2), h), 0);
    auto ma = pd_address(0x62, h);
    for (int i = 0; i < 5; i++) from_b(make_frame(ma, mb, 0x8086, 100, uint8_t(i)));
    ASSERT_EQ(pd(0x62, PD_SEND_PKT, {0, 0, 100, 0}, make_frame(mb, ma, 0x8086, 100, 9)), 0);
    std::vector<uint8_t> got;
    EXPECT_FALSE(next_frame(2, got, 500));
    clear_box(3);
    EXPECT_FALSE(next_frame(3, got, 200));  // B never hears the lost one
    pd_call_out o;
    ASSERT_EQ(pd(0x62, PD_GET_STATISTICS, {0, h, 0, 0}, {}, &o), 0);
    EXPECT_EQ(pd_get32(o.data + 0), 5u);   // the kernel took them in
    EXPECT_EQ(pd_get32(o.data + 4), 0u);   // none went out
    EXPECT_EQ(pd_get32(o.data + 24), 6u);  // five in, one out, lost on purpose
}

}  // namespace
