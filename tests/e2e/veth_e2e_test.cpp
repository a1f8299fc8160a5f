// A print across a veth pair between two network namespaces: pktdrv --interface at each
// end, the server behind one driver and lanctl behind the other (needs root).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"

using namespace e2e;

namespace {

int ip(const std::vector<std::string>& args) {
    std::vector<std::string> all{"/usr/bin/env", "ip"};
    all.insert(all.end(), args.begin(), args.end());
    return run(all, {});
}

// Two namespaces joined by a veth pair, names unique to this process; removed again.
struct veth_pair {
    std::string ns_a, ns_b, if_a, if_b;
    bool ok = false;

    veth_pair() {
        std::string id = std::to_string(getpid());
        ns_a = "tvs-a-" + id;
        ns_b = "tvs-b-" + id;
        if_a = "tvsa" + id;
        if_b = "tvsb" + id;
        ok = ip({"netns", "add", ns_a}) == 0 && ip({"netns", "add", ns_b}) == 0 &&
             ip({"link", "add", if_a, "netns", ns_a, "type", "veth", "peer", "name", if_b, "netns",
                 ns_b}) == 0 &&
             ip({"-n", ns_a, "link", "set", if_a, "up"}) == 0 &&
             ip({"-n", ns_b, "link", "set", if_b, "up"}) == 0;
    }
    ~veth_pair() {
        // Removing a namespace removes its end of the pair, and with it the other.
        ip({"netns", "del", ns_a});
        ip({"netns", "del", ns_b});
    }
    std::vector<std::string> in(const std::string& ns) const {
        return {"/usr/bin/env", "ip", "netns", "exec", ns};
    }
};

TEST(VethE2e, PrintThroughInterfaceDriversArrivesWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and a veth pair";
    veth_pair net;
    ASSERT_TRUE(net.ok) << "could not set up the namespaces and the veth pair";

    world a("veth-a"), b("veth-b");
    a.wrap = net.in(net.ns_a);
    b.wrap = net.in(net.ns_b);
    b.attach = {"--vector", "0x60"};
    ASSERT_TRUE(a.start_driver({"--interface", net.if_a})) << read_file(a.dir() / "pktdrv.err");
    ASSERT_TRUE(b.start_driver({"--interface", net.if_b})) << read_file(b.dir() / "pktdrv.err");
    ASSERT_TRUE(a.start_server({"--lpt1", a.out("lpt1").string(), "hp"}, &b))
        << read_file(a.dir() / "server.err");

    const std::size_t n = 400 * 1024;
    fs::path file = b.dir() / "job";
    write_file(file, random_bytes(n, 51));
    EXPECT_EQ(b.lanctl_run({"print", "--port", "1", file.string()}, "lanctl"), 0)
        << read_file(b.dir() / "lanctl.err");
    EXPECT_TRUE(wait_until([&] {
        std::error_code ec;
        return fs::file_size(a.out("lpt1"), ec) >= n && !ec;
    }));
    EXPECT_TRUE(read_file(a.out("lpt1")) == read_file(file)) << "the job differs";

    a.server.signal(SIGTERM);
    EXPECT_EQ(a.server.wait(), 1);
    for (world* w : {&a, &b}) {
        w->driver.signal(SIGTERM);
        w->driver.wait();
    }
}

}  // namespace
