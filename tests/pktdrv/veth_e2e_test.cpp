// As root: the real driver on both ends of a veth pair between two network namespaces
// that the test creates and removes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "tests/pktdrv/support.h"

namespace {

const std::vector<uint8_t> SERVICE = {0x80, 0x86};

TEST(Veth, TwoDriversOnRealInterfacesCarryFramesBothWays) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and raw packet sockets";
    temp_dir dir;
    ASSERT_FALSE(dir.path.empty());
    setenv("PKTDRV_DIR", dir.path.c_str(), 1);
    veth_pair net;
    ASSERT_TRUE(net.ok) << "could not set up the namespaces";
    child a, b;
    std::string line;
    ASSERT_TRUE(start_driver(a, {"--interface", net.if_a, "--vector", "0x60"}, dir.path + "/ea",
                             line, net.in(net.ns_a)))
        << a.errors();
    ASSERT_TRUE(start_driver(b, {"--interface", net.if_b, "--vector", "0x61"}, dir.path + "/eb",
                             line, net.in(net.ns_b)))
        << b.errors();
    EXPECT_NE(line.find("interface " + net.if_b), std::string::npos) << line;

    uint16_t ha, hb;
    ASSERT_EQ(pd_access(0x60, SERVICE, keeper(0), ha), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    auto ma = pd_address(0x60, ha), mb = pd_address(0x61, hb);
    ASSERT_EQ(ma.size(), 6u);
    ASSERT_NE(ma, mb);

    auto big = make_frame(mb, ma, 0x8086, 1514, 11);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 1514, 0}, big), 0);
    std::vector<uint8_t> got;
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, big);
    auto small = make_frame(ma, mb, 0x8086, 60, 12);
    ASSERT_EQ(pd(0x61, PD_SEND_PKT, {0, 0, 60, 0}, small), 0);
    ASSERT_TRUE(next_frame(0, got, 3000));
    EXPECT_EQ(got, small);
    EXPECT_FALSE(next_frame(1, got, 50));  // the sender does not hear its own frame

    // A new station address on B's interface is where frames find it.
    std::vector<uint8_t> fresh = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    EXPECT_EQ(pd(0x61, PD_RELEASE_TYPE, {0, hb, 0, 0}, {}), 0);
    ASSERT_EQ(pd(0x61, PD_SET_ADDRESS, {0, 0, 6, 0}, fresh), 0);
    ASSERT_EQ(pd_access(0x61, SERVICE, keeper(1), hb), 0);
    EXPECT_EQ(pd_address(0x61, hb), fresh);
    auto to_fresh = make_frame(fresh, ma, 0x8086, 100, 13);
    ASSERT_EQ(pd(0x60, PD_SEND_PKT, {0, 0, 100, 0}, to_fresh), 0);
    ASSERT_TRUE(next_frame(1, got, 3000));
    EXPECT_EQ(got, to_fresh);
}

}  // namespace
