// IPP and CUPS printers end to end with a real scheduler: a private cupsd in a network
// namespace of the test's own (own configuration and spool, Browsing off), a raw queue
// whose device is socket://127.0.0.1:PORT of a listener of the test in that namespace,
// and pktdrv, server and lanctl as built inside it too.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "e2e_support.h"
#include "raw_station.h"
#include "tcp_printer.h"
#include "veth_pair.h"

using namespace e2e;

namespace {

const char* const ALPHA = "02:00:00:00:00:a1";
const char* const BRAVO = "02:00:00:00:00:b2";
constexpr int CUPS_PORT = 631;  // the namespace's own loopback: nothing else listens there

std::atomic<int> namespaces{0};

using e2e::ip;  // not the struct ip of netinet/ip.h, which cups.h brings

struct cups_job_seen {
    std::string title, user;
    ipp_jstate_t state;
};

class CupsE2e : public ::testing::Test {
  protected:
    CupsE2e() : w(test_tag("cu-")), cups_home("cupsd-" + test_tag("cu-")) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root: a network namespace for the private cupsd";
        if (access("/usr/sbin/cupsd", X_OK) != 0)
            GTEST_SKIP() << "no /usr/sbin/cupsd (Debian cups-daemon)";
        if (access("/usr/lib/cups/backend/socket", X_OK) != 0)
            GTEST_SKIP() << "no CUPS socket backend (Debian cups)";
        ns = "tvc" + std::to_string(getpid()) + "-" + std::to_string(namespaces.fetch_add(1));
        if (ip({"netns", "add", ns}) != 0) GTEST_SKIP() << "cannot create a network namespace";
        made_ns = true;
        ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
        printer = std::make_unique<tcp_printer>(ns);
        printer->start();
        write_config();
        w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
        spawn_options o;
        o.err = cups_dir / "cupsd.stderr";
        o.wrap = w.wrap;
        cupsd = process({"/usr/sbin/cupsd", "-f", "-c", (cups_dir / "cupsd.conf").string(), "-s",
                         (cups_dir / "cups-files.conf").string()},
                        o);
        ASSERT_TRUE(wait_until([&] {
            return lp({"lpstat", "-h", server(), "-r"}) == 0;
        })) << read_file(cups_dir / "log" / "error_log");
        ASSERT_EQ(lp({"lpadmin", "-h", server(), "-p", "raw", "-E", "-v", printer->uri()}), 0)
            << read_file(cups_dir / "lp.err");
        ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    }

    void TearDown() override {
        if (w.server.started() && w.server.running()) {
            w.server.signal(SIGTERM);
            w.server.wait();
        }
        if (w.driver.started()) {
            w.driver.signal(SIGTERM);
            w.driver.wait();
        }
        if (cupsd.started()) {
            cupsd.signal(SIGTERM);
            cupsd.wait();
        }
        printer.reset();
        if (made_ns) ip({"netns", "del", ns});
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(CUPS_PORT); }

    // The scheduler's own directory: reachable by its backends, which run as user lp.
    void write_config() {
        // Not in the world's directory, which the driver wants private.
        cups_dir = cups_home.path();
        for (const char* d : {"/spool", "/tmp", "/state", "/cache", "/log", "/ppd"}) {
            fs::create_directories(cups_dir.string() + d);
        }
        chmod(cups_dir.c_str(), 0755);
        write_file(
            cups_dir / "cupsd.conf",
            "Listen 127.0.0.1:" + std::to_string(CUPS_PORT) +
                "\nBrowsing No\nBrowseLocalProtocols none\nDefaultShared No\nWebInterface No\n"
                "LogLevel info\n<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                "<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>\n");
        const std::string d = cups_dir.string();
        write_file(cups_dir / "cups-files.conf",
                   "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nTempDir " + d +
                       "/tmp\nStateDir " + d + "/state\nCacheDir " + d + "/cache\nErrorLog " + d +
                       "/log/error_log\nAccessLog " + d + "/log/access_log\nPageLog " + d +
                       "/log/page_log\nPrintcap " + d + "/printcap\nFileDevice No\n");
    }

    int lp(const std::vector<std::string>& args) {
        spawn_options o;
        o.wrap = w.wrap;
        o.err = cups_dir / "lp.err";
        return run(args, o);
    }

    // Every job of the raw queue, asked of the scheduler through libcups.
    std::vector<cups_job_seen> cups_jobs() {
        std::vector<cups_job_seen> seen;
        in_netns(ns, [&] {
            http_t* http = httpConnect2("127.0.0.1", CUPS_PORT, nullptr, AF_INET,
                                        HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
            if (!http) return;
            cups_job_t* jobs = nullptr;
            int n = cupsGetJobs2(http, &jobs, "raw", 0, CUPS_WHICHJOBS_ALL);
            for (int i = 0; i < n; ++i) {
                seen.push_back({jobs[i].title ? jobs[i].title : "",
                                jobs[i].user ? jobs[i].user : "", jobs[i].state});
            }
            cupsFreeJobs(n, jobs);
            httpClose(http);
        });
        return seen;
    }

    void start_server(const std::string& uri) {
        ASSERT_TRUE(w.start_server({"--lpt1", uri, "--lpt2", "none", "--lpt3", "none", "hp"}))
            << read_file(w.dir() / "server.err");
    }
    fs::path job(const std::string& name, const std::string& bytes) {
        fs::path p = w.dir() / name;
        write_file(p, bytes);
        return p;
    }
    int print(const char* station, const fs::path& file) {
        return w.lanctl_run({"--address", station, "print", "--port", "1", file.string()}, "lanctl",
                            60s);
    }

    world w;
    temp_dir cups_home;
    std::string ns;
    bool made_ns = false;
    fs::path cups_dir;
    std::unique_ptr<tcp_printer> printer;
    process cupsd;
};

// Two stations' prints are two jobs of the scheduler, byte for byte, with their names:
// to the queue as an IPP printer, and as a queue of the CUPS_SERVER scheduler.
TEST_F(CupsE2e, TwoStationsPrintTwoJobsWithTheirNames) {
    struct form {
        const char* name;
        std::string uri;
        bool cups_server;
    };
    const form forms[] = {
        {"ipp:", "ipp://127.0.0.1:" + std::to_string(CUPS_PORT) + "/printers/raw", false},
        {"cups: through CUPS_SERVER", "cups:raw", true},
    };
    std::size_t before = 0;
    for (const form& f : forms) {
        SCOPED_TRACE(f.name);
        if (f.cups_server) setenv("CUPS_SERVER", server().c_str(), 1);
        start_server(f.uri);
        unsetenv("CUPS_SERVER");
        std::string one = random_bytes(120000, 11), two = random_bytes(80000, 12);
        ASSERT_EQ(print(ALPHA, job("one", one)), 0) << read_file(w.dir() / "lanctl.err");
        ASSERT_EQ(print(BRAVO, job("two", two)), 0) << read_file(w.dir() / "lanctl.err");
        ASSERT_TRUE(wait_until([&] { return printer->closed() >= before + 2; }, 30s))
            << read_file(w.dir() / "server.err") << read_file(cups_dir / "log" / "error_log");
        auto got = printer->jobs();
        ASSERT_EQ(got.size(), before + 2);
        EXPECT_TRUE(got[before] == one) << got[before].size();
        EXPECT_TRUE(got[before + 1] == two) << got[before + 1].size();
        auto jobs = cups_jobs();
        ASSERT_EQ(jobs.size(), before + 2);
        EXPECT_EQ(jobs[before].title, "lpt1 from alpha (02:00:00:00:00:a1)");
        EXPECT_EQ(jobs[before].user, "alpha");
        EXPECT_EQ(jobs[before + 1].title, "lpt1 from bravo (02:00:00:00:00:b2)");
        EXPECT_EQ(jobs[before + 1].user, "bravo");
        before += 2;
        // Stopped only once the server knows the printer has both: a job it still watched
        // would be sent again by the next run.
        auto printed = [&] {
            std::string l = read_file(w.dir() / "server.err");
            std::size_t n = 0;
            for (std::size_t at = 0; (at = l.find(", printed", at)) != std::string::npos; ++at) ++n;
            return n;
        };
        EXPECT_TRUE(wait_until([&] { return printed() == 2; }))
            << read_file(w.dir() / "server.err");
        w.server.signal(SIGTERM);
        EXPECT_EQ(w.server.wait(), 0);
        fs::remove(w.dir() / "server.err");
    }
}

// A cancel on the server cancels the scheduler's job.
TEST_F(CupsE2e, CancelOnTheServerCancelsTheCupsJob) {
    start_server("ipp://127.0.0.1:" + std::to_string(CUPS_PORT) + "/printers/raw");
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    std::string data = random_bytes(20000, 13);
    uint32_t seq = 7;
    for (std::size_t at = 0; at < data.size(); at += 1000)
        ASSERT_EQ(a.print(0, seq++, data.substr(at, 1000)), ACK);
    ASSERT_TRUE(wait_until([&] { return !cups_jobs().empty(); }, 10s))
        << read_file(w.dir() / "server.err");
    ASSERT_TRUE(a.send(a.frame(CANCEL, seq, "")));
    EXPECT_TRUE(wait_until(
        [&] {
            auto jobs = cups_jobs();
            return jobs.size() == 1 && jobs[0].state == IPP_JSTATE_CANCELED;
        },
        10s))
        << read_file(w.dir() / "server.err");
    EXPECT_NE(read_file(w.dir() / "server.err").find("cancelled"), std::string::npos);
}

}  // namespace
