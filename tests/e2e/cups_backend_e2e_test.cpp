// A Linux desktop prints to a TARVELIN printer through CUPS: a private cupsd with its own
// pktdrv in one network namespace, the server behind its pktdrv in another, a veth pair
// between them, a queue whose device is tarvelin://SERVER/NAME served by the backend as
// built. CUPS runs the backend as its user lp, so the desktop's driver directory lets
// the group lp in; nothing of it runs as root.
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"
#include "private_cupsd.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

const char* const SERVER = "02:00:00:00:0b:01";
constexpr int CUPS_PORT = 6310;  // the namespace's own loopback

// A scheduler of the test's own inside `ns` whose only backend is ours, told where the
// desktop's driver is.
class desktop_cupsd {
  public:
    desktop_cupsd(const std::string& ns, const fs::path& driver_dir)
        : cups_(ns, {.listen = "127.0.0.1:" + std::to_string(CUPS_PORT),
                     .tag = test_tag("cb-"),
                     .log_level = "debug",
                     .backend = BACKEND_BIN,
                     .env = {"PKTDRV_DIR " + driver_dir.string()}}) {
        ready = wait_until([&] { return tool({"lpstat", "-h", host(), "-r"}) == 0; });
    }
    std::string host() const { return cups_.listen(); }
    int tool(const std::vector<std::string>& args, std::string* out = nullptr) {
        return cups_.tool(args, out);
    }
    // What the scheduler said of jobs and backends, and what the last command said.
    std::string log() const {
        std::string all = cups_.error_log(), said;
        for (std::size_t at = 0; at < all.size();) {
            std::size_t end = std::min(all.find('\n', at), all.size());
            std::string line = all.substr(at, end - at);
            if (line.find("[Job ") != std::string::npos || line.find("backend") != std::string::npos ||
                line.rfind("E ", 0) == 0)
                said += line + "\n";
            at = end + 1;
        }
        return said + cups_.tool_err();
    }
    bool ready = false;

  private:
    cupsd cups_;
};

std::string why_not() {
    if (geteuid() != 0) return "needs root: network namespaces, a veth pair and a cupsd";
    if (access("/usr/sbin/cupsd", X_OK) != 0) return "no /usr/sbin/cupsd (Debian cups-daemon)";
    if (access("/usr/lib/cups/daemon/cups-exec", X_OK) != 0) return "no cups-exec (Debian cups-daemon)";
    if (!getgrnam("lp")) return "no group lp, as which CUPS runs its backends";
    return "";
}

TEST(CupsBackendE2e, AQueueOfTheDesktopPrintsByteForByte) {
    if (std::string why = why_not(); !why.empty()) GTEST_SKIP() << why;
    veth_pair net("tvk");
    ASSERT_TRUE(net.ok) << "could not set up the namespaces and the veth pair";
    ASSERT_EQ(ip({"-n", net.ns_a, "link", "set", "lo", "up"}), 0);

    world srv("cb-server"), desk("cb-desk");
    srv.wrap = net.in(net.ns_b);
    desk.wrap = net.in(net.ns_a);
    desk.attach = {"--vector", "0x60"};
    // The group lp may enter the desktop's driver directory, as a drop-in Group=lp gives
    // the package's driver; CUPS gives its backends no other group.
    ASSERT_EQ(chown(desk.dir().c_str(), 0, getgrnam("lp")->gr_gid), 0);
    ASSERT_EQ(chmod(desk.dir().c_str(), 0750), 0);
    ASSERT_TRUE(desk.start_driver({"--interface", net.if_a})) << read_file(desk.dir() / "pktdrv.err");
    ASSERT_TRUE(srv.start_driver({"--interface", net.if_b, "--address", SERVER}))
        << read_file(srv.dir() / "pktdrv.err");
    ASSERT_TRUE(srv.start_server({"--lpt1", "none", "--lpt2", srv.out("lpt2").string(), "--lpt3",
                                  "none", "nul", "LASER"},
                                 &desk))
        << read_file(srv.dir() / "server.err");

    desktop_cupsd cups(net.ns_a, desk.dir());
    ASSERT_TRUE(cups.ready) << cups.log();

    // Discovery, as the printer dialogs ask for it. lpstat -r may answer before the
    // scheduler takes other requests, so the first lpinfo is asked again until it answers.
    std::string devices;
    EXPECT_TRUE(wait_until([&] {
        return cups.tool({"lpinfo", "-h", cups.host(), "--include-schemes", "tarvelin", "-v"},
                         &devices) == 0;
    }))
        << cups.log();
    EXPECT_NE(devices.find("network tarvelin://02-00-00-00-0b-01/LASER"), std::string::npos)
        << devices << cups.log();

    ASSERT_EQ(cups.tool({"lpadmin", "-h", cups.host(), "-p", "office", "-E", "-v",
                         "tarvelin://02-00-00-00-0b-01/laser"}),
              0)
        << cups.log();
    const std::size_t n = 300 * 1024;
    fs::path file = desk.dir() / "report.bin";
    write_file(file, random_bytes(n, 77));
    chmod(file.c_str(), 0644);
    EXPECT_EQ(cups.tool({"lp", "-h", cups.host(), "-d", "office", file.string()}), 0) << cups.log();
    EXPECT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(srv.out("lpt2"), ec) >= n && !ec;
        },
        60s))
        << cups.log();
    EXPECT_TRUE(read_file(srv.out("lpt2")) == read_file(file)) << "the job differs";
    // The job is done in CUPS's eyes too: nothing left to print.
    std::string left;
    EXPECT_TRUE(wait_until([&] {
        return cups.tool({"lpstat", "-h", cups.host(), "-o", "office"}, &left) == 0 && left.empty();
    }))
        << left << cups.log();

    srv.server.signal(SIGTERM);
    srv.server.wait();
    for (world* w : {&srv, &desk}) {
        w->driver.signal(SIGTERM);
        w->driver.wait();
    }
}

}  // namespace
