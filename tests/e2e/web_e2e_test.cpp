// The web interface of the real server, in a network namespace of each test's own (its
// loopback is nobody else's, so ports cannot clash): a real browser (headless Chromium)
// renders the page while a station prints, the JSON and the metrics are read against a
// real job, a cancel needs the token, and a port alone listens on loopback only.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "e2e_support.h"
#include "fifo_reader.h"
#include "http_client.h"
#include "proto/frame.h"
#include "raw_station.h"
#include "tcp_printer.h"
#include "tests/web/prom_text.h"
#include "veth_pair.h"

namespace e2e {
namespace {

using nlohmann::json;

constexpr int WEB_PORT = 18631;
const char* const ALPHA = "02:00:00:00:00:a1";
const std::string TOKEN = "Kq7-web-e2e-9Zt";


// An /events stream read on a thread of its own inside the namespace, kept in a string.
class event_reader {
  public:
    event_reader(const std::string& ns, int port) {
        thread_ = std::thread([this, ns, port] {
            int nfd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (nfd < 0 || setns(nfd, CLONE_NEWNET) != 0) return;
            close(nfd);
            int fd = tcp_connect("127.0.0.1", port);
            if (fd < 0) return;
            std::string req = "GET /events HTTP/1.1\r\nHost: localhost\r\n\r\n";
            send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            while (!done_) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                char b[65536];
                ssize_t n = recv(fd, b, sizeof b, 0);
                if (n <= 0) break;
                std::lock_guard<std::mutex> g(m_);
                got_.append(b, static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }
    ~event_reader() {
        done_ = true;
        thread_.join();
    }
    std::string text() {
        std::lock_guard<std::mutex> g(m_);
        return got_;
    }

  private:
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::string got_;
};

class WebE2e : public ::testing::Test {
  protected:
    WebE2e() : w(test_tag("web")) {}

    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a network namespace of the test's own needs root";
        ns = "web-" + std::to_string(getpid());
        ASSERT_EQ(ip({"netns", "add", ns}), 0);
        made_ns = true;
        ASSERT_EQ(ip({"-n", ns, "link", "set", "lo", "up"}), 0);
        ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
        fifo = w.out("hp.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        token_file = w.dir() / "http-token";
        write_file(token_file, TOKEN + "\n");
        chmod(token_file.c_str(), 0600);
        w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
    }
    void TearDown() override {
        w.stop();
        if (made_ns) ip({"netns", "del", ns});
    }

    void start_server(const std::vector<std::string>& http = {"--http", std::to_string(WEB_PORT)}) {
        std::vector<std::string> args = {"--lpt1", fifo.string(), "--lpt2", "none", "--lpt3",
                                         "none", "--job-log", (w.dir() / "jobs.csv").string()};
        args.insert(args.end(), http.begin(), http.end());
        args.insert(args.end(), {"--http-token", token_file.string(), "HP"});
        ASSERT_TRUE(w.start_server(args)) << server_log();
    }
    std::string server_log() { return read_file(w.dir() / "server.err"); }

    http_reply get(const std::string& path, const std::string& address = "127.0.0.1") {
        return http_request(ns, address, WEB_PORT, "GET", path);
    }
    json get_json(const std::string& path) {
        http_reply r = get(path);
        EXPECT_EQ(r.status, 200) << path << ": " << r.head;
        return r.status == 200 ? json::parse(r.body) : json();
    }
    http_reply cancel(const std::string& auth) {
        return http_request(ns, "127.0.0.1", WEB_PORT, "POST", "/api/ports/1/cancel", auth);
    }
    // More than the FIFO and the printer's gathering block hold, so the job stays
    // printing while nobody reads the FIFO.
    void print_unread(raw_station& a, int frames) {
        for (uint32_t seq = 1; seq <= static_cast<uint32_t>(frames); ++seq)
            ASSERT_EQ(a.print(0, seq, random_bytes(1400, 60 + seq)), ACK) << "frame " << seq;
    }
    // The newest job of the list, once its outcome is no longer "printing".
    json finished_job() {
        json job;
        wait_until([&] {
            json j = get_json("/api/jobs");
            for (const json& x : j["jobs"]) {
                if (x["outcome"] != "printing") {
                    job = x;
                    return true;
                }
            }
            return false;
        });
        return job;
    }
    // Chromium's DOM of the page once loaded, its script run, from inside the namespace.
    // (It is taken at the load event: the event stream, which never ends, is read by
    // the test itself.)
    std::string browser_dom() {
        std::vector<std::string> cmd = w.wrap;
        cmd.insert(cmd.end(), {"chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                               "--user-data-dir=" + (w.dir() / "chromium").string(),
                               "--dump-dom",
                               "http://127.0.0.1:" + std::to_string(WEB_PORT) + "/"});
        std::string name = "chromium-" + std::to_string(++browser_runs);
        spawn_options o = w.options(name);
        o.wrap.clear();
        EXPECT_EQ(run(cmd, o, 60s), 0) << read_file(w.dir() / (name + ".err"));
        return read_file(w.dir() / (name + ".out"));
    }
    static std::string element(const std::string& dom, const std::string& id) {
        std::size_t at = dom.find("id=\"" + id + "\"");
        if (at == std::string::npos) return {};
        std::size_t end = dom.find("</tr>", at);
        return dom.substr(at, end == std::string::npos ? std::string::npos : end - at);
    }

    world w;
    std::string ns;
    bool made_ns = false;
    int browser_runs = 0;
    fs::path fifo, token_file;
};

TEST_F(WebE2e, ABrowserShowsThePrinterTheOwnerAndTheProgressThenThePrintedJob) {
    if (run({"/usr/bin/env", "sh", "-c", "command -v chromium"}, {}) != 0)
        GTEST_SKIP() << "no chromium (Debian package chromium)";
    start_server();
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    print_unread(a, 120);

    std::string dom = browser_dom();
    std::string lpt1 = element(dom, "port-1");
    ASSERT_FALSE(lpt1.empty()) << dom.substr(0, 2000);
    EXPECT_NE(lpt1.find(">HP<"), std::string::npos) << lpt1;
    EXPECT_NE(lpt1.find(std::string("alpha ") + ALPHA), std::string::npos) << lpt1;
    EXPECT_NE(lpt1.find(" of 164.1 KB ("), std::string::npos) << "the job's progress: " << lpt1;
    // The status screen as the stations see it, with its frame.
    EXPECT_NE(dom.find("╔"), std::string::npos);
    EXPECT_NE(dom.find("TARVELIN printer server"), std::string::npos);

    fifo_reader reader(fifo);
    reader.start();
    ASSERT_EQ(a.print(0, 121, ""), ACK);
    json done = finished_job();
    ASSERT_EQ(done["outcome"], "printed") << done.dump();
    dom = browser_dom();
    std::size_t row = dom.find("class=\"job-row\"");
    ASSERT_NE(row, std::string::npos) << dom.substr(0, 2000);
    std::string job = dom.substr(row, dom.find("</tr>", row) - row);
    EXPECT_NE(job.find("alpha"), std::string::npos) << job;
    EXPECT_NE(job.find(">printed<"), std::string::npos) << job;
    EXPECT_NE(job.find("164.1 KB"), std::string::npos) << job;
}

TEST_F(WebE2e, JsonAndMetricsAccountForARealJobAndTheJobsSurviveARestart) {
    start_server();
    fifo_reader reader(fifo);
    reader.start();
    constexpr std::size_t BYTES = 54321;
    fs::path file = w.job("doc", BYTES, 7);
    w.wrap.clear();  // lanctl prints from outside the namespace, over the segment
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--printer", "HP", file.string()}, "print"), 0)
        << read_file(w.dir() / "print.err");
    json job = finished_job();
    EXPECT_EQ(job["outcome"], "printed");
    EXPECT_EQ(job["bytes"], BYTES);
    EXPECT_EQ(job["port"], 1);
    EXPECT_EQ(job["station"], (json{{"address", ALPHA}, {"name", "alpha"}}));
    EXPECT_FALSE(job["ended"].is_null());
    EXPECT_TRUE(job["pages"].is_null()) << "a FIFO counts no pages";
    EXPECT_EQ(reader.size(), BYTES);

    json status = get_json("/api/status");
    EXPECT_EQ(status["ports"][0]["name"], "HP");
    EXPECT_EQ(status["ports"][0]["device"], fifo.string());
    EXPECT_EQ(status["ports"][0]["received"], BYTES);
    EXPECT_EQ(status["ports"][1]["reason"], "no printer");
    EXPECT_EQ(status["free_buffers"], status["buffers"]);

    // The stations heard: alpha, and the test's own viewer that asked for the screen.
    json st = get_json("/api/stations");
    json alpha;
    for (const json& x : st["stations"]) {
        if (x["address"] == ALPHA) alpha = x;
    }
    ASSERT_FALSE(alpha.is_null()) << st.dump();
    EXPECT_EQ(alpha["name"], "alpha");
    EXPECT_EQ(alpha["jobs"], 1);
    EXPECT_EQ(alpha["bytes"], BYTES);
    EXPECT_GE(alpha["queries"], 1) << "a print by printer name asks first";

    http_reply m = get("/metrics");
    EXPECT_NE(m.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << m.head;
    prom::parsed p = prom::parse(m.body);
    ASSERT_EQ(p.error, "") << m.body;
    EXPECT_EQ(p.series.at("tarvelin_jobs_total{port=\"1\",outcome=\"printed\"}"), 1);
    EXPECT_EQ(p.series.at("tarvelin_printed_bytes_total{port=\"1\"}"), BYTES);
    EXPECT_EQ(p.series.at("tarvelin_station_printed_bytes_total{station=\"02:00:00:00:00:a1\","
                          "name=\"alpha\"}"),
              BYTES);
    EXPECT_GE(p.series.at("tarvelin_frames_received_total{kind=\"print\"}"), BYTES / 1500.0);
    EXPECT_EQ(p.series.at("tarvelin_printer_up{port=\"1\",printer=\"HP\"}"), 1);
    // Prometheus' own checker and linter where Debian's prometheus is installed. It is not
    // in scripts/packages.sh: on a machine run by systemd the package starts a Prometheus
    // server on port 9090 of every interface.
    if (run({"/usr/bin/env", "sh", "-c", "command -v promtool"}, {}) == 0) {
        write_file(w.dir() / "metrics.txt", m.body);
        EXPECT_EQ(run({"/usr/bin/env", "sh", "-c",
                       "promtool check metrics < " + (w.dir() / "metrics.txt").string()},
                      w.options("promtool")),
                  0)
            << read_file(w.dir() / "promtool.out") << read_file(w.dir() / "promtool.err");
    } else {
        std::cerr << "no promtool (Debian package prometheus): the strict reader alone\n";
    }

    // Another run of the server reads the job back from the log.
    w.server.signal(SIGTERM);
    ASSERT_EQ(w.server.wait(), 0);
    w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
    start_server();
    json again = get_json("/api/jobs");
    ASSERT_GE(again["jobs"].size(), 1u) << again.dump();
    EXPECT_EQ(again["jobs"][0]["outcome"], "printed");
    EXPECT_EQ(again["jobs"][0]["bytes"], BYTES);
    EXPECT_EQ(again["jobs"][0]["station"], job["station"]);
    EXPECT_EQ(again["jobs"][0]["started"], job["started"]);
    EXPECT_EQ(again["jobs"][0]["ended"], job["ended"]);
    EXPECT_EQ(again["jobs"][0]["id"], job["id"]) << "the log keeps the job's number";
}

// A job rendered into pdf: has its pages counted: the same number as the PDF's, in
// /api/jobs, in the jobs event and in the job log, and another run reads it back.
TEST_F(WebE2e, ARenderedJobsPagesAreThePdfsInTheApiTheEventsAndTheLog) {
    if (run({"/usr/bin/env", "sh", "-c", "command -v pdfinfo"}, {}) != 0)
        GTEST_SKIP() << "no pdfinfo (Debian poppler-utils)";
    fs::path pdfs = w.dir() / "pdfs";
    fs::create_directory(pdfs);
    const std::vector<std::string> args = {
        "--lpt1", "pdf:" + pdfs.string(), "--lpt2", "none", "--lpt3", "none", "--job-log",
        (w.dir() / "jobs.csv").string(), "--http", std::to_string(WEB_PORT), "--http-token",
        token_file.string(), "HP"};
    ASSERT_TRUE(w.start_server(args)) << server_log();
    event_reader events(ns, WEB_PORT);
    // An Epson report of five pages, each ended by a form feed, in bold on the third.
    std::string report = "\x1b@";
    for (int page = 1; page <= 5; ++page) {
        report += page == 3 ? "\x1b" "E" : "";
        report += "Report page " + std::to_string(page) + "\r\n" + std::string(40, '=') + "\r\n\f";
        report += page == 3 ? "\x1b" "F" : "";
    }
    fs::path file = w.dir() / "report.prn";
    write_file(file, report);
    w.wrap.clear();
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--printer", "HP", file.string()}, "print"), 0)
        << read_file(w.dir() / "print.err");
    json job = finished_job();
    EXPECT_EQ(job["outcome"], "printed") << job.dump();
    EXPECT_EQ(job["pages"], 5) << job.dump();
    EXPECT_EQ(job["bytes"], report.size());

    std::vector<fs::path> made(fs::directory_iterator(pdfs), fs::directory_iterator{});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].extension(), ".pdf");
    EXPECT_EQ(run({"/usr/bin/env", "sh", "-c", "pdfinfo '" + made[0].string() + "'"},
                  w.options("pdfinfo")),
              0);
    std::string info = read_file(w.dir() / "pdfinfo.out");
    std::size_t at = info.find("\nPages:");
    ASSERT_NE(at, std::string::npos) << info;
    EXPECT_EQ(std::atoi(info.c_str() + at + 7), 5) << info;

    std::string id = std::to_string(job["id"].get<uint64_t>());
    ASSERT_TRUE(wait_until([&] {
        return events.text().find("\"outcome\":\"printed\",\"pages\":5") != std::string::npos;
    })) << events.text();
    std::string csv = read_file(w.dir() / "jobs.csv");
    EXPECT_NE(csv.find(",printed,0,," + id + ",5\n"), std::string::npos) << csv;

    w.server.signal(SIGTERM);
    ASSERT_EQ(w.server.wait(), 0);
    w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
    ASSERT_TRUE(w.start_server(args)) << server_log();
    json again = get_json("/api/jobs");
    ASSERT_GE(again["jobs"].size(), 1u) << again.dump();
    EXPECT_EQ(again["jobs"][0]["id"], job["id"]);
    EXPECT_EQ(again["jobs"][0]["pages"], 5) << again.dump();
}

TEST_F(WebE2e, TheEventStreamPushesTheNewOwnerAndTheJob) {
    start_server();
    event_reader events(ns, WEB_PORT);
    ASSERT_TRUE(wait_until([&] { return events.text().find("event: stations") != std::string::npos; }))
        << events.text();
    EXPECT_NE(events.text().find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_EQ(events.text().find("alpha"), std::string::npos);
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    ASSERT_EQ(a.print(0, 1, random_bytes(1400, 5)), ACK);
    // The port's new owner comes as a status event, the job as a jobs event, each with
    // an id above the ones before.
    ASSERT_TRUE(wait_until([&] {
        std::string t = events.text();
        return t.find("\"owner\":{\"address\":\"02:00:00:00:00:a1\",\"name\":\"alpha\"}") !=
                   std::string::npos &&
               t.find("event: jobs\ndata: {\"jobs\":[{\"bytes\":1400") != std::string::npos;
    })) << events.text() << server_log();
    std::string t = events.text();
    uint64_t last = 0;
    for (std::size_t at = t.find("\nid: "); at != std::string::npos; at = t.find("\nid: ", at + 1)) {
        uint64_t id = std::stoull(t.substr(at + 5));
        EXPECT_GT(id, last);
        last = id;
    }
    EXPECT_GT(last, 0u);
}

TEST_F(WebE2e, ACancelNeedsTheTokenAndThenEndsTheJob) {
    start_server();
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    print_unread(a, 120);
    for (const std::string& auth :
         {std::string(), "Authorization: Bearer " + TOKEN + "x\r\n",
          "Authorization: Bearer " + TOKEN.substr(1) + "\r\n", "Authorization: Basic " + TOKEN + "\r\n"}) {
        SCOPED_TRACE(auth);
        EXPECT_EQ(cancel(auth).status, 401);
    }
    json status = get_json("/api/status");
    EXPECT_FALSE(status["ports"][0]["job"].is_null()) << "a refused cancel changed the job";
    EXPECT_EQ(read_file(w.dir() / "jobs.csv"),
              "port,station,address,name,bytes,start,end,result,retries,reason,id,pages\n")
        << "no job has ended";

    http_reply ok = cancel("Authorization: Bearer " + TOKEN + "\r\n");
    EXPECT_EQ(ok.status, 200) << ok.head << ok.body;
    fifo_reader reader(fifo);
    reader.start();
    json job = finished_job();
    EXPECT_EQ(job["outcome"], "cancelled") << job.dump();
    EXPECT_NE(read_file(w.dir() / "jobs.csv").find("cancelled"), std::string::npos);
    EXPECT_NE(server_log().find("cancelled from the web"), std::string::npos) << server_log();
    EXPECT_EQ(server_log().find(TOKEN), std::string::npos) << "the token reached the log";
}

// A job its printer fails for good is kept; the web prints it again, whole, once the
// printer is back (after a restart, which reads the kept file back from the job log),
// and then it is no longer kept.
TEST_F(WebE2e, AFailedJobIsPrintedAgainFromTheWeb) {
    tcp_printer printer(ns);
    printer.reset_after.store(20000);
    printer.reset_every.store(true);
    printer.start();
    const std::vector<std::string> args = {
        "--lpt1", printer.uri(), "--lpt2", "none", "--lpt3", "none", "--job-log",
        (w.dir() / "jobs.csv").string(), "--http", std::to_string(WEB_PORT), "--http-token",
        token_file.string(), "HP"};
    ASSERT_TRUE(w.start_server(args)) << server_log();
    std::string data = random_bytes(60000, 41);
    fs::path file = w.job("doc", data.size(), 41);
    write_file(file, data);
    w.wrap.clear();
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", file.string()}, "print"), 0)
        << read_file(w.dir() / "print.err");
    json failed;
    ASSERT_TRUE(wait_until([&] {
        json list = get_json("/api/jobs");
        for (const json& j : list["jobs"]) {
            if (j["outcome"] == "failed") failed = j;
        }
        return !failed.is_null();
    }, 60s)) << server_log();
    EXPECT_EQ(failed["kept"], true) << failed.dump();
    EXPECT_EQ(failed["bytes"], data.size());
    std::string reprint = "/api/jobs/" + std::to_string(failed["id"].get<uint64_t>()) + "/reprint";
    EXPECT_EQ(http_request(ns, "127.0.0.1", WEB_PORT, "POST", reprint).status, 401);

    // Another run knows the kept file from the job log.
    w.server.signal(SIGTERM);
    ASSERT_EQ(w.server.wait(), 0);
    w.wrap = {"/usr/bin/env", "ip", "netns", "exec", ns};
    ASSERT_TRUE(w.start_server(args)) << server_log();
    w.wrap.clear();
    printer.reset_every.store(false);
    printer.reset_after.store(0);
    std::size_t before = printer.jobs().size();
    http_reply ok = http_request(ns, "127.0.0.1", WEB_PORT, "POST", reprint,
                                 "Authorization: Bearer " + TOKEN + "\r\n");
    ASSERT_EQ(ok.status, 200) << ok.body;
    ASSERT_TRUE(wait_until([&] {
        auto jobs = printer.jobs();
        return jobs.size() > before && jobs.back() == data;
    }, 30s)) << server_log();
    json again = finished_job();
    EXPECT_EQ(again["outcome"], "printed") << again.dump();
    EXPECT_EQ(again["bytes"], data.size());
    EXPECT_EQ(again["station"]["name"], "alpha");
    EXPECT_NE(again["id"], failed["id"]);
    EXPECT_NE(server_log().find("printed again from the web"), std::string::npos) << server_log();
    EXPECT_EQ(http_request(ns, "127.0.0.1", WEB_PORT, "POST", reprint,
                           "Authorization: Bearer " + TOKEN + "\r\n")
                  .status,
              409);
}

TEST_F(WebE2e, APortAloneListensOnLoopbackOnlyAnAddressAsGiven) {
    ASSERT_EQ(ip({"-n", ns, "link", "add", "web0", "type", "veth", "peer", "name", "web1"}), 0);
    ASSERT_EQ(ip({"-n", ns, "addr", "add", "10.231.0.1/24", "dev", "web0"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "web0", "up"}), 0);
    ASSERT_EQ(ip({"-n", ns, "link", "set", "web1", "up"}), 0);
    struct row {
        std::string http;
        std::vector<std::string> reached, refused;
    };
    const row rows[] = {
        {std::to_string(WEB_PORT), {"127.0.0.1", "::1"}, {"10.231.0.1"}},
        {"10.231.0.1:" + std::to_string(WEB_PORT), {"10.231.0.1"}, {"127.0.0.1", "::1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.http);
        start_server({"--http", r.http});
        for (const std::string& a : r.reached) {
            http_reply x = get("/api/status", a);
            EXPECT_EQ(x.status, 200) << a << ": " << std::strerror(x.error);
        }
        for (const std::string& a : r.refused) {
            http_reply x = get("/api/status", a);
            EXPECT_EQ(x.status, 0) << a;
            EXPECT_EQ(x.error, ECONNREFUSED) << a << ": " << std::strerror(x.error);
        }
        w.server.signal(SIGTERM);
        EXPECT_EQ(w.server.wait(), 0);
    }
}

// A cancel from the web while lanctl prints: the server refuses the rest of that job, so
// lanctl stops, ends the job and exits with the status of a cancelled job; the printer
// got a clean start of the file and the form feed, never the rest; the station's next
// print prints whole at once.
TEST_F(WebE2e, ACancelEndsTheStationsPrintAndItsReservation) {
    start_server();
    std::string one;
    for (int i = 0; i < 60000; ++i) one += "record " + std::to_string(100000 + i) + " of the first job\n";
    fs::path first = w.dir() / "first";
    write_file(first, one);
    // A slow printer: the job is still coming when it is cancelled.
    std::atomic<bool> done{false};
    std::mutex m;
    std::string got;
    std::thread slow([&] {
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        char buf[4096];
        while (!done.load()) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) {
                std::lock_guard<std::mutex> l(m);
                got.append(buf, static_cast<std::size_t>(n));
            }
            std::this_thread::sleep_for(10ms);
        }
        close(fd);
    });
    auto received = [&] {
        std::lock_guard<std::mutex> l(m);
        return got;
    };
    process client(w.lanctl({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                             first.string()}),
                   w.options("first"));
    ASSERT_TRUE(wait_until([&] { return received().size() > 100000; })) << server_log();
    http_reply ok = cancel("Authorization: Bearer " + TOKEN + "\r\n");
    EXPECT_EQ(ok.status, 200) << ok.head << ok.body;
    EXPECT_EQ(client.wait(20s), 8) << read_file(w.dir() / "first.err");
    std::string said = read_file(w.dir() / "first.err");
    EXPECT_NE(said.find("lanctl: cancelled by the server after "), std::string::npos) << said;

    std::string two = "the second job, whole\n";
    fs::path second = w.dir() / "second";
    write_file(second, two);
    EXPECT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                            second.string()},
                           "second", 10s),
              0)
        << read_file(w.dir() / "second.err") << server_log();
    bool whole = wait_until([&] {
        std::string t = received();
        return t.size() >= two.size() && t.compare(t.size() - two.size(), two.size(), two) == 0;
    });
    done.store(true);
    slow.join();
    ASSERT_TRUE(whole) << got.size() << " bytes, ending " << got.substr(got.size() > 100 ? got.size() - 100 : 0);
    std::string before = got.substr(0, got.size() - two.size());
    ASSERT_FALSE(before.empty());
    // The cancel's form feed goes out through the port like any byte: a printer busy at
    // that moment (its block full) lets it time out, as on the PC.
    if (before.back() == '\f') before.pop_back();
    EXPECT_TRUE(one.compare(0, before.size(), before) == 0)
        << "what printed of the first job is not a clean start of it: " << before.size() << " bytes";
    EXPECT_LT(before.size(), one.size());
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// What is wrong with the web's settings is one line on standard error and exit status
// 3, before the server looks for its driver; the secret is not in the line.
TEST(WebOptions, ABadSettingIsOneLineAndStatus3) {
    world w(test_tag("wo"));
    int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    socklen_t len = sizeof a;
    getsockname(held, reinterpret_cast<sockaddr*>(&a), &len);
    std::string busy = std::to_string(ntohs(a.sin_port));
    const std::string secret = "Zx9-never-shown";
    fs::path open_token = w.dir() / "open-token";
    write_file(open_token, secret + "\n");
    chmod(open_token.c_str(), 0644);
    fs::path good_token = w.dir() / "token";
    write_file(good_token, secret + "\n");
    chmod(good_token.c_str(), 0600);
    struct row {
        std::vector<std::string> args;
        std::string says;
    };
    const row rows[] = {
        {{"--http", "0"}, "needs a port from 1 to 65535"},
        {{"--http", "printer.example:8631"}, "is no numeric address"},
        {{"--http-token", good_token.string()}, "--http-token needs --http"},
        {{"--http", "127.0.0.1:" + busy}, "bind 127.0.0.1:" + busy + ": Address already in use"},
        {{"--http", "18634", "--http-token", open_token.string()}, "may be read by anyone"},
        {{"--http", "18634", "--http-token", (w.dir() / "none").string()}, "No such file"},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.says);
        std::vector<std::string> cmd = {server_bin(), "--headless", "--lpt1", "none"};
        cmd.insert(cmd.end(), r.args.begin(), r.args.end());
        std::string log = "options-" + std::to_string(++n);
        EXPECT_EQ(run(cmd, w.options(log)), 3);
        std::string err = read_file(w.dir() / (log + ".err"));
        EXPECT_NE(err.find(r.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_EQ(err.find(secret), std::string::npos) << err;
    }
    close(held);
}

}  // namespace
}  // namespace e2e
