// A print across a veth pair between two network namespaces: pktdrv --interface at each
// end, the server behind one driver and lanctl behind the other (needs root).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

// Sends one print job across a veth pair, with a driver in each namespace: the server runs on side
// a, lanctl on side b. lanctl's exit status is checked first, then the output file is awaited and
// compared with the job. The namespaces are declared before both worlds, so they are removed last.
TEST(VethE2e, PrintThroughInterfaceDriversArrivesWhole) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: network namespaces and a veth pair";
    veth_pair net("tvs");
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
        // On an error such as a missing file, file_size returns the largest uintmax_t, which
        // passes the test against n = 409600; !ec keeps the wait going.
        return fs::file_size(a.out("lpt1"), ec) >= n && !ec;
    }));
    EXPECT_TRUE(read_file(a.out("lpt1")) == read_file(file)) << "the job differs";

    a.server.signal(SIGTERM);
    EXPECT_EQ(a.server.wait(), 0);
    for (world* w : {&a, &b}) {
        w->driver.signal(SIGTERM);
        w->driver.wait();
    }
}

}  // namespace
