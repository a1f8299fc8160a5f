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
#include "private_cupsd.h"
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
    std::string format;  // the document format it was sent in
};

// A private scheduler listening on `listen` inside the network namespace `ns`, with a
// raw queue "raw" whose device is a listener of the test in that namespace.
class private_cupsd {
  public:
    private_cupsd(const std::string& ns, const std::string& listen, bool tls = false)
        : printer(ns), ns_(ns), cups_(ns, {.listen = listen, .tag = test_tag("cu-"), .tls = tls}) {
        printer.start();
        // lpstat -r may answer before the scheduler takes requests, so the queue's
        // creation itself is what is waited for.
        ready = wait_until([&] {
            return lp({"lpadmin", "-h", admin(), "-p", "raw", "-E", "-v", printer.uri(), "-o",
                       "printer-is-shared=true"}) == 0;
        });
    }

    const std::string& listen() const { return cups_.listen(); }
    std::string admin() const { return cups_.admin(); }
    const fs::path& dir() const { return cups_.dir(); }
    std::string log() const { return cups_.error_log() + cups_.tool_err(); }

    int lp(const std::vector<std::string>& args) { return cups_.tool(args); }

    // Every job of the raw queue, asked of the scheduler through libcups.
    std::vector<cups_job_seen> jobs() {
        std::vector<cups_job_seen> seen;
        in_netns(ns_, [&] {
            http_t* http = httpConnect2("127.0.0.1", cups_.port(), nullptr, AF_INET,
                                        HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr);
            if (!http) return;
            cups_job_t* jobs = nullptr;
            int n = cupsGetJobs2(http, &jobs, "raw", 0, CUPS_WHICHJOBS_ALL);
            for (int i = 0; i < n; ++i) {
                seen.push_back({jobs[i].title ? jobs[i].title : "",
                                jobs[i].user ? jobs[i].user : "", jobs[i].state,
                                jobs[i].format ? jobs[i].format : ""});
            }
            cupsFreeJobs(n, jobs);
            httpClose(http);
        });
        return seen;
    }

    bool ready = false;
    tcp_printer printer;  // stopped after the scheduler

  private:
    std::string ns_;
    cupsd cups_;
};

bool have_cups(std::string& why) {
    if (geteuid() != 0) why = "needs root: a network namespace for the private cupsd";
    else if (access("/usr/sbin/cupsd", X_OK) != 0) why = "no /usr/sbin/cupsd (Debian cups-daemon)";
    else if (access("/usr/lib/cups/backend/socket", X_OK) != 0)
        why = "no CUPS socket backend (Debian cups)";
    return why.empty();
}

class CupsE2e : public ::testing::Test {
  protected:
    CupsE2e() : w(test_tag("cu-")) {}

    void SetUp() override {
        std::string why;
        if (!have_cups(why)) GTEST_SKIP() << why;
        ns = "tvc" + std::to_string(getpid()) + "-" + std::to_string(namespaces.fetch_add(1));
        if (ip({"netns", "add", ns}) != 0) GTEST_SKIP() << "cannot create a network namespace";
        made_ns = true;
        ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
        cups = std::make_unique<private_cupsd>(ns, server());
        ASSERT_TRUE(cups->ready) << cups->log();
        printer = &cups->printer;
        cups_dir = cups->dir();
        w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
        ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    }

    void TearDown() override {
        w.stop();
        cups.reset();
        if (made_ns) ip({"netns", "del", ns});
    }

    std::string server() const { return "127.0.0.1:" + std::to_string(CUPS_PORT); }

    std::vector<cups_job_seen> cups_jobs() { return cups->jobs(); }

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
    std::string ns;
    bool made_ns = false;
    std::unique_ptr<private_cupsd> cups;
    fs::path cups_dir;
    tcp_printer* printer = nullptr;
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

// With an emulation the queue gets a PDF of what the DOS program meant, not its codes;
// with emulate=auto a PostScript job goes as PostScript.
TEST_F(CupsE2e, AnEmulationSendsTheRenderedPdf) {
    if (access("/usr/bin/pdftotext", X_OK) != 0) GTEST_SKIP() << "no pdftotext (Debian poppler-utils)";
    const std::string ipp = "ipp://127.0.0.1:" + std::to_string(CUPS_PORT) + "/printers/raw";
    struct {
        std::string uri;
        std::string job;
        const char* format;
        const char* text;  // in the PDF the printer got; nullptr: it got the job itself
    } cases[] = {
        {ipp + "?emulate=fx", "\x1b@\x1b" "EInvoice 4711\x1b" "F\r\n\x0f" "small print\x12\r\n\f",
         "application/pdf", "Invoice 4711"},
        {"cups:raw?emulate=ibm&paper=letter", "\x1b:Proprinter at 12 cpi\r\n", "application/pdf",
         "Proprinter at 12 cpi"},
        {ipp + "?emulate=auto", "%!PS-Adobe-3.0\n(as it is) show showpage\n",
         "application/postscript", nullptr},
    };
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        if (c.uri.rfind("cups:", 0) == 0) setenv("CUPS_SERVER", server().c_str(), 1);
        start_server(c.uri);
        unsetenv("CUPS_SERVER");
        ASSERT_EQ(print(ALPHA, job("dos.prn", c.job)), 0) << read_file(w.dir() / "lanctl.err");
        ASSERT_TRUE(wait_until([&] { return printer->closed() >= before + 1; }, 30s))
            << read_file(w.dir() / "server.err") << read_file(cups_dir / "log" / "error_log");
        auto got = printer->jobs();
        ASSERT_EQ(got.size(), before + 1);
        auto jobs = cups_jobs();
        ASSERT_EQ(jobs.size(), before + 1);
        EXPECT_EQ(jobs[before].format, c.format);
        if (c.text) {
            EXPECT_EQ(got[before].substr(0, 5), "%PDF-");
            write_file(w.dir() / "got.pdf", got[before]);
            spawn_options o;
            o.out = w.dir() / "got.txt";
            ASSERT_EQ(run({"/usr/bin/pdftotext", (w.dir() / "got.pdf").string(), "-"}, o), 0);
            EXPECT_NE(read_file(w.dir() / "got.txt").find(c.text), std::string::npos)
                << read_file(w.dir() / "got.txt");
        } else {
            EXPECT_TRUE(got[before] == c.job) << got[before];
        }
        ++before;
        EXPECT_TRUE(wait_until([&] {
            return read_file(w.dir() / "server.err").find(", printed") != std::string::npos;
        })) << read_file(w.dir() / "server.err");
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

// A queue the scheduler does not have: the port shows off with the reason, one line,
// and the job waits, kept, instead of failing where nobody sees it; once the queue
// exists the job prints byte for byte.
TEST_F(CupsE2e, AQueueThatIsNotThereWaitsAsAPrinterSwitchedOff) {
    setenv("CUPS_SERVER", server().c_str(), 1);
    start_server("cups:LATER");
    unsetenv("CUPS_SERVER");
    std::string data = random_bytes(30000, 14);
    ASSERT_EQ(print(ALPHA, job("one", data)), 0) << read_file(w.dir() / "lanctl.err");
    auto log = [&] { return read_file(w.dir() / "server.err"); };
    ASSERT_TRUE(wait_until([&] { return log().find("lpt1 (HP): off: cups:LATER: ") != std::string::npos; },
                           15s))
        << log();
    std::this_thread::sleep_for(3s);  // several attempts: still one line, no failure
    std::string seen = log();
    EXPECT_EQ(seen.find("lpt1 (HP): off"), seen.rfind("lpt1 (HP): off")) << seen;
    EXPECT_EQ(seen.find(", failed"), std::string::npos) << seen;
    ASSERT_EQ(cups->lp({"lpadmin", "-h", server(), "-p", "LATER", "-E", "-v", printer->uri()}), 0)
        << cups->log();
    ASSERT_TRUE(wait_until([&] { return printer->closed() >= 1; }, 30s)) << log() << cups->log();
    auto got = printer->jobs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == data) << got[0].size();
}

// Two namespaces joined by a veth pair, each with its loopback up: the server's side A
// at 10.77.0.2, B at 10.77.0.1.
struct cups_net {
    veth_pair pair{"tvi"};
    bool ok = pair.ok && ip({"-n", pair.ns_a, "link", "set", "lo", "up"}) == 0 &&
              ip({"-n", pair.ns_b, "link", "set", "lo", "up"}) == 0 &&
              ip({"-n", pair.ns_a, "addr", "add", "10.77.0.2/24", "dev", pair.if_a}) == 0 &&
              ip({"-n", pair.ns_b, "addr", "add", "10.77.0.1/24", "dev", pair.if_b}) == 0;
};

// An ipp:// printer is the one its URI names, whatever the local scheduler has: a
// scheduler on 127.0.0.2 at a port of its own, and one reached by address from the
// other namespace, each get their job byte for byte; the local scheduler on port 631,
// whose queue has the same name, gets nothing.
TEST(IppUriE2e, TheJobGoesToTheHostAndPortOfTheUri) {
    std::string why;
    if (!have_cups(why)) GTEST_SKIP() << why;
    cups_net net;
    ASSERT_TRUE(net.ok);
    private_cupsd local(net.pair.ns_a, "127.0.0.1:631"), near(net.pair.ns_a, "127.0.0.2:8633"),
        far(net.pair.ns_b, "10.77.0.1:6631");
    ASSERT_TRUE(local.ready) << local.log();
    ASSERT_TRUE(near.ready) << near.log();
    ASSERT_TRUE(far.ready) << far.log();
    world w(test_tag("iu-"));
    w.wrap = net.pair.in(net.pair.ns_a);
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", "ipp://127.0.0.2:8633/printers/raw", "--lpt2",
                                "ipp://10.77.0.1:6631/printers/raw", "--lpt3", "none"}))
        << read_file(w.dir() / "server.err");
    struct destination {
        const char* port;
        private_cupsd& cups;
        uint32_t seed;
    };
    destination cases[] = {{"1", near, 21}, {"2", far, 22}};
    for (destination& d : cases) {
        SCOPED_TRACE(std::string("lpt") + d.port);
        std::string data = random_bytes(150000, d.seed);
        fs::path file = w.dir() / ("job" + std::string(d.port));
        write_file(file, data);
        ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", d.port, file.string()},
                               "lanctl", 60s),
                  0)
            << read_file(w.dir() / "lanctl.err");
        ASSERT_TRUE(wait_until([&] { return d.cups.printer.closed() >= 1; }, 30s))
            << read_file(w.dir() / "server.err") << d.cups.log();
        auto got = d.cups.printer.jobs();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_TRUE(got[0] == data) << got[0].size();
        auto jobs = d.cups.jobs();
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0].title,
                  std::string("lpt") + d.port + " from alpha (02:00:00:00:00:a1)");
    }
    EXPECT_TRUE(local.jobs().empty());
    EXPECT_TRUE(local.printer.jobs().empty());
}


// An ipps:// printer speaks TLS with a certificate of its own: until the site puts a copy
// of it beside client.dat the server refuses it with one line, shows the port off and
// keeps the job; once it is there, the job prints byte for byte.
TEST(IppUriE2e, IppsPrintsOnceThePrintersCertificateIsTrusted) {
    std::string why;
    if (!have_cups(why)) GTEST_SKIP() << why;
    cups_net net;
    ASSERT_TRUE(net.ok);
    private_cupsd tls(net.pair.ns_a, "127.0.0.2:8634", true);
    ASSERT_TRUE(tls.ready) << tls.log();
    world w(test_tag("is-"));
    w.wrap = net.pair.in(net.pair.ns_a);
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", "ipps://127.0.0.2:8634/printers/raw", "--lpt2", "none",
                                "--lpt3", "none", "tls"}))
        << read_file(w.dir() / "server.err");
    std::string data = random_bytes(40000, 31);
    fs::path file = w.dir() / "job";
    write_file(file, data);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", file.string()}, "lanctl",
                           60s),
              0)
        << read_file(w.dir() / "lanctl.err");
    const std::string refused = "the certificate of 127.0.0.2 is not trusted";
    auto count = [&](const std::string& what) {
        std::string l = read_file(w.dir() / "server.err");
        std::size_t n = 0;
        for (std::size_t at = 0; (at = l.find(what, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_TRUE(wait_until([&] { return count("lpt1 (TLS): off: ") == 1; }, 20s))
        << read_file(w.dir() / "server.err");
    EXPECT_EQ(count(refused), 1u) << read_file(w.dir() / "server.err");
    // Several attempts later, still one line and nothing printed.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(count(refused), 1u) << read_file(w.dir() / "server.err");
    EXPECT_TRUE(tls.printer.jobs().empty());

    // The scheduler's own certificate, named after this machine.
    fs::path made;
    for (auto& e : fs::directory_iterator(tls.dir() / "ssl"))
        if (e.path().extension() == ".crt") made = e.path();
    ASSERT_FALSE(made.empty()) << "the scheduler made no certificate";
    fs::create_directories(w.dir() / "certs");
    fs::copy_file(made, w.dir() / "certs" / "127.0.0.2.crt");
    ASSERT_TRUE(wait_until([&] { return tls.printer.closed() >= 1; }, 30s))
        << read_file(w.dir() / "server.err") << tls.log();
    auto got = tls.printer.jobs();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0] == data) << got[0].size();
}

}  // namespace
