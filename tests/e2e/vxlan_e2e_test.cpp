// Beyond one segment: the protocol's Ethernet frames carried over IP by the kernel's own
// VXLAN, as the README's recipe sets it up. Two network namespaces joined only by a
// routed veth pair (addresses of two networks, a route to the other end: no shared
// Ethernet), a VXLAN device in each; the server's driver on one, lanctl on the other
// (needs root).
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "tests/pktdrv/netns_packet_socket.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

// A VXLAN device NAME in `ns` from `local` to `remote`, bound to the underlay `dev`
// (empty: unbound, so that its MTU may exceed the underlay's and IP fragments).
bool add_vxlan(const std::string& ns, const std::string& name, const std::string& local,
               const std::string& remote, const std::string& dev) {
    std::vector<std::string> args{"-n",   ns,       "link", "add",     name,
                                  "type", "vxlan",  "id",   "4242",    "local",
                                  local,  "remote", remote, "dstport", "4789"};
    if (!dev.empty()) args.insert(args.end(), {"dev", dev});
    return ip(args) == 0 && ip({"-n", ns, "link", "set", name, "up"}) == 0;
}

class VxlanE2e : public ::testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and VXLAN devices";
        ASSERT_TRUE(net.ok) << "could not set up the namespaces and the veth pair";
        // The underlay: one address each, of two networks, and a route to the other end.
        ASSERT_EQ(ip({"-n", net.ns_a, "addr", "add", "10.201.0.1/32", "peer", "10.202.0.1/32",
                      "dev", net.if_a}),
                  0);
        ASSERT_EQ(ip({"-n", net.ns_b, "addr", "add", "10.202.0.1/32", "peer", "10.201.0.1/32",
                      "dev", net.if_b}),
                  0);
        std::string id = std::to_string(getpid());
        vx_a = "vxla" + id;  // not the veth ends' tvxaPID
        vx_b = "vxlb" + id;
    }
    void TearDown() override {
        if (!ns_c.empty()) ip({"netns", "del", ns_c});
        for (world* w : {&a, &b}) {
            if (w->server.started() && w->server.running()) w->server.signal(SIGTERM);
            w->server.wait();
            if (w->driver.started() && w->driver.running()) w->driver.signal(SIGTERM);
            w->driver.wait();
        }
    }
    // The tunnel at both ends, over an underlay of MTU `underlay`; bound to it, VXLAN
    // takes 50 bytes of it, and its own MTU is what is left unless `mtu` sets it.
    void tunnel(int underlay, int mtu = 0, bool bound = true) {
        for (const auto& [ns, dev] : {std::pair{net.ns_a, net.if_a}, std::pair{net.ns_b, net.if_b}})
            ASSERT_EQ(ip({"-n", ns, "link", "set", dev, "mtu", std::to_string(underlay)}), 0);
        ASSERT_TRUE(add_vxlan(net.ns_a, vx_a, "10.201.0.1", "10.202.0.1", bound ? net.if_a : ""));
        ASSERT_TRUE(add_vxlan(net.ns_b, vx_b, "10.202.0.1", "10.201.0.1", bound ? net.if_b : ""));
        if (mtu) {
            ASSERT_EQ(ip({"-n", net.ns_a, "link", "set", vx_a, "mtu", std::to_string(mtu)}), 0);
            ASSERT_EQ(ip({"-n", net.ns_b, "link", "set", vx_b, "mtu", std::to_string(mtu)}), 0);
        }
        a.wrap = net.in(net.ns_a);
        b.wrap = net.in(net.ns_b);
        b.attach = {"--interface", vx_b, "--address", "02:00:00:00:00:a1"};
    }

    std::string ns_c;  // a third namespace, when the test makes one
    veth_pair net{"tvx"};
    world a{"vxlan-a"}, b{"vxlan-b"};
    std::string vx_a, vx_b;
};

// VXLAN's default MTU (1450 on a 1500 underlay) drops the long frames without a word:
// the driver says so at start-up, in one line that says what to do.
TEST_F(VxlanE2e, TheDefaultMtuIsOneWarningLine) {
    tunnel(1500);
    ASSERT_TRUE(a.start_driver({"--interface", vx_a})) << read_file(a.dir() / "pktdrv.err");
    // The driver's socket listens before the interface is opened: the line may come after.
    EXPECT_TRUE(wait_until([&] { return !read_file(a.dir() / "pktdrv.err").empty(); }));
    std::string err = read_file(a.dir() / "pktdrv.err");
    EXPECT_EQ(err, "pktdrv: interface " + vx_a +
                       " has MTU 1450: frames of up to 1500 bytes (full print frames, screen "
                       "copies) will not pass; raise it with ip link set " +
                       vx_a +
                       " mtu 1500 (on a tunnel, first raise the underlay's MTU by the "
                       "tunnel's overhead, 50 bytes for VXLAN)\n");
}

// With the underlay's MTU raised by VXLAN's 50 bytes, or (where the underlay's MTU cannot
// be raised, as across the Internet) with an unbound tunnel of MTU 1500 whose packets IP
// fragments, the tunnel carries whole frames: a query, the screen (the longest reply)
// and 2 MB of print data, byte for byte.
class VxlanCarries : public VxlanE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(VxlanCarries, QueryScreenAndPrint) {
    bool raised = GetParam();
    if (raised) {
        tunnel(1550, 1500);
    } else {
        tunnel(1500, 1500, false);
    }
    ASSERT_TRUE(a.start_driver({"--interface", vx_a})) << read_file(a.dir() / "pktdrv.err");
    ASSERT_TRUE(a.start_server(
        {"--lpt1", a.out("lpt1").string(), "--lpt2", "none", "--lpt3", "none", "hp"}, &b))
        << read_file(a.dir() / "server.err") << read_file(b.dir() / "screen.err");

    ASSERT_EQ(b.lanctl_run({"query", "HP"}, "query"), 0) << read_file(b.dir() / "query.err");
    EXPECT_NE(read_file(b.dir() / "query.out").find("HP is on lpt1"), std::string::npos)
        << read_file(b.dir() / "query.out");
    ASSERT_EQ(b.lanctl_run({"screen"}, "screen"), 0) << read_file(b.dir() / "screen.err");
    EXPECT_NE(read_file(b.dir() / "screen.out").find("TARVELIN printer server"), std::string::npos)
        << read_file(b.dir() / "screen.out");

    const std::size_t n = 2 * 1024 * 1024;
    fs::path file = b.job("job", n, 77);
    ASSERT_EQ(b.lanctl_run({"print", "--printer", "HP", file.string()}, "print"), 0)
        << read_file(b.dir() / "print.err");
    EXPECT_TRUE(arrives(a.out("lpt1"), n));
    EXPECT_TRUE(read_file(a.out("lpt1")) == read_file(file)) << "the job differs";
    EXPECT_EQ(read_file(a.dir() / "pktdrv.err"), "") << "a warning for an MTU of 1500";
}

// The README's nftables rule for a LAN bridged onto the tunnel: only frames of type
// 0x8086 cross the tunnel. The stations' LAN is a third namespace whose veth pair ends in
// a bridge with the tunnel; a frame of each type is sent from there, and what reaches the
// far end of the tunnel is read. Without the rule both cross; with it the protocol's,
// and lanctl there still finds the server.
std::string bridge_rule(const std::string& tunnel) {
    return "table bridge tarvelin {\n"
           "  chain forward {\n"
           "    type filter hook forward priority 0; policy accept;\n"
           "    iifname \"" +
           tunnel + "\" ether type != 0x8086 drop\n    oifname \"" + tunnel +
           "\" ether type != 0x8086 drop\n"
           "  }\n"
           "}\n";
}

// The ether types of the frames from `src` that `fd` reads within `ms`.
std::vector<uint16_t> types_from(int fd, const uint8_t* src, int ms) {
    std::vector<uint16_t> types;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        uint8_t f[2048];
        ssize_t n = recv(fd, f, sizeof f, 0);
        if (n >= 14 && std::memcmp(f + 6, src, 6) == 0)
            types.push_back(uint16_t(f[12] << 8 | f[13]));
    }
    return types;
}

TEST_F(VxlanE2e, ABridgeRuleLetsOnlyTheProtocolCross) {
    if (run({"/usr/bin/env", "nft", "--version"}, {}) != 0) GTEST_SKIP() << "needs nft (nftables)";
    tunnel(1550, 1500);
    std::string id = std::to_string(getpid());
    ns_c = "tvx-c-" + id;
    std::string lan_c = "tvlc" + id, lan_b = "tvlb" + id, bridge = "tvbr" + id;
    ASSERT_EQ(ip({"netns", "add", ns_c}), 0);
    ASSERT_EQ(ip({"link", "add", lan_c, "netns", ns_c, "type", "veth", "peer", "name", lan_b,
                  "netns", net.ns_b}),
              0);
    for (const auto& cmd : std::vector<std::vector<std::string>>{
             {"-n", ns_c, "link", "set", lan_c, "up"},
             {"-n", net.ns_b, "link", "add", bridge, "type", "bridge"},
             {"-n", net.ns_b, "link", "set", lan_b, "master", bridge},
             {"-n", net.ns_b, "link", "set", vx_b, "master", bridge},
             {"-n", net.ns_b, "link", "set", lan_b, "up"},
             {"-n", net.ns_b, "link", "set", bridge, "up"}})
        ASSERT_EQ(ip(cmd), 0) << cmd[3] << " " << cmd[4];

    int far = packet_socket_in(net.ns_a, vx_a);
    int lan = packet_socket_in(ns_c, lan_c);
    ASSERT_GE(far, 0);
    ASSERT_GE(lan, 0);
    const uint8_t src[6] = {0x02, 0, 0, 0, 0x0c, 0x01};
    auto send_type = [&](uint16_t type) {
        uint8_t f[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        std::memcpy(f + 6, src, 6);
        f[12] = uint8_t(type >> 8);
        f[13] = uint8_t(type);
        return send(lan, f, sizeof f, 0) == ssize_t(sizeof f);
    };
    for (bool rule : {false, true}) {
        SCOPED_TRACE(rule ? "with the rule" : "without it");
        if (rule) {
            write_file(b.dir() / "bridge.nft", bridge_rule(vx_b));
            ASSERT_EQ(run({"/usr/bin/env", "ip", "netns", "exec", net.ns_b, "nft", "-f",
                           (b.dir() / "bridge.nft").string()},
                          b.options("nft")),
                      0)
                << read_file(b.dir() / "nft.err");
        }
        // The bridge learns and forwards from the first frame on; both go out at once.
        ASSERT_TRUE(send_type(0x8086));
        ASSERT_TRUE(send_type(0x88B5));  // not IPv4: br_netfilter may drop a malformed one
        std::vector<uint16_t> got = types_from(far, src, 1000);
        std::vector<uint16_t> expected =
            rule ? std::vector<uint16_t>{0x8086} : std::vector<uint16_t>{0x8086, 0x88B5};
        EXPECT_EQ(got, expected);
    }
    close(far);
    close(lan);

    ASSERT_TRUE(a.start_driver({"--interface", vx_a})) << read_file(a.dir() / "pktdrv.err");
    world c("vxlan-c");
    c.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns_c};
    c.attach = {"--interface", lan_c, "--address", "02:00:00:00:0c:02"};
    ASSERT_TRUE(a.start_server(
        {"--lpt1", "none", "--lpt2", a.out("lpt2").string(), "--lpt3", "none", "nul", "nec"}, &c))
        << read_file(c.dir() / "ready.err") << read_file(a.dir() / "server.err");
    ASSERT_EQ(c.lanctl_run({"query", "NEC"}, "query"), 0) << read_file(c.dir() / "query.err");
    EXPECT_NE(read_file(c.dir() / "query.out").find("NEC is on lpt2"), std::string::npos)
        << read_file(c.dir() / "query.out");
}

INSTANTIATE_TEST_SUITE_P(Underlay, VxlanCarries, ::testing::Bool(),
                         [](const auto& p) { return p.param ? "MtuRaised" : "Fragmented"; });

}  // namespace
