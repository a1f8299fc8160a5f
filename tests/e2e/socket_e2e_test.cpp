// socket:// printers end to end: pktdrv, server --headless and lanctl as built, a raw
// TCP printer of the test's own on loopback. Job boundaries, a printer that is down at
// start, one that resets a job, one that stops reading, and the server killed mid-job.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "e2e_support.h"
#include "raw_station.h"
#include "tcp_printer.h"

using namespace e2e;

namespace {

const char* const ALPHA = "02:00:00:00:00:a1";
const char* const BRAVO = "02:00:00:00:00:b2";

// A file of numbered records ("%09u\n"), so that lost and doubled bytes can be counted.
std::string numbered(std::size_t records, unsigned first = 0) {
    std::string s;
    char b[16];
    for (std::size_t i = 0; i < records; ++i) {
        std::snprintf(b, sizeof b, "%09u\n", first + static_cast<unsigned>(i));
        s += b;
    }
    return s;
}

// Seconds of processor time the process has used so far.
double cpu_seconds(pid_t pid) {
    return double(cpu_ticks(pid)) / sysconf(_SC_CLK_TCK);
}

class SocketE2e : public ::testing::Test {
  protected:
    SocketE2e() : w(test_tag("sk-")) {}
    void SetUp() override { ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err"); }
    void TearDown() override {
        if (w.server.started() && w.server.running()) {
            w.server.signal(SIGTERM);
            w.server.wait();
        }
        w.driver.signal(SIGTERM);
        w.driver.wait();
    }
    void start_server(const std::string& uri, std::vector<std::string> more = {}) {
        std::vector<std::string> args{"--lpt1", uri, "--lpt2", "none", "--lpt3", "none"};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back("hp");
        ASSERT_TRUE(w.start_server(args)) << log();
    }
    std::string log() { return read_file(w.dir() / "server.err"); }
    fs::path job(const std::string& name, const std::string& bytes) {
        fs::path p = w.dir() / name;
        write_file(p, bytes);
        return p;
    }
    int print(const char* station, const fs::path& file, const std::string& log_name = "lanctl") {
        return w.lanctl_run({"--address", station, "print", "--port", "1", file.string()}, log_name,
                            60s);
    }
    // The status word of lpt1 on the server's screen.
    std::string status_word() {
        if (w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") != 0) return "?";
        std::istringstream s(read_file(w.dir() / "screen.out"));
        std::string line, word = "?";
        // Each answer is shown; the last is the newest.
        while (std::getline(s, line)) {
            std::size_t at = line.find(" lpt1   HP ");
            if (at != std::string::npos) word = line.substr(at + 18, 3);
        }
        return word;
    }

    world w;
};

// Each way a job ends gives the printer jobs of their own, byte for byte.
TEST_F(SocketE2e, JobBoundaries) {
    struct boundary {
        const char* name;
        std::string options;
        bool second_station;
        bool raw;  // frames sent by hand with a pause and no empty frame between
    };
    const boundary cases[] = {
        {"empty frame", "", false, false},
        {"take-over", "", true, false},
        {"idle time", "?idle=1", false, true},
    };
    for (const boundary& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_printer printer;
        printer.start();
        start_server(printer.uri() + c.options);
        std::string one = random_bytes(40000, 1), two = random_bytes(30000, 2);
        if (c.raw) {
            raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
            uint32_t seq = 100;
            for (std::size_t at = 0; at < one.size(); at += 1000) {
                ASSERT_EQ(a.print(0, seq++, one.substr(at, 1000)), ACK);
            }
            std::this_thread::sleep_for(2500ms);
            for (std::size_t at = 0; at < two.size(); at += 1000) {
                ASSERT_EQ(a.print(0, seq++, two.substr(at, 1000)), ACK);
            }
            ASSERT_EQ(a.print(0, seq++, ""), ACK);
        } else {
            ASSERT_EQ(print(ALPHA, job("one", one)), 0) << read_file(w.dir() / "lanctl.err");
            // The empty frame that ends a print leaves the port 36 ticks later.
            std::this_thread::sleep_for(2500ms);
            ASSERT_EQ(print(c.second_station ? BRAVO : ALPHA, job("two", two)), 0)
                << read_file(w.dir() / "lanctl.err");
        }
        // Done when the server has logged both jobs.
        ASSERT_TRUE(wait_until(
            [&] { return printer.closed() >= 2 && log().find("30000 bytes") != std::string::npos; },
            20s))
            << log();
        auto jobs = printer.jobs();
        ASSERT_EQ(jobs.size(), 2u);
        EXPECT_TRUE(jobs[0] == one) << jobs[0].size();
        EXPECT_TRUE(jobs[1] == two) << jobs[1].size();
        std::string l = log();
        EXPECT_NE(l.find("job \"lpt1 from alpha (02:00:00:00:00:a1)\" station alpha: 40000 bytes"),
                  std::string::npos)
            << l;
        if (c.second_station) {
            EXPECT_NE(l.find("\"lpt1 from bravo (02:00:00:00:00:b2)\""), std::string::npos) << l;
        }
        w.server.signal(SIGTERM);
        EXPECT_EQ(w.server.wait(), 0);
        fs::remove(w.dir() / "server.err");
    }
}

// A printer that is off at start: the status says so, the job waits and then prints whole.
TEST_F(SocketE2e, PrinterDownAtStartPrintsWhenItComes) {
    tcp_printer printer;
    start_server(printer.uri(), {"--job-log", (w.dir() / "jobs.csv").string()});
    std::string data = random_bytes(100000, 3);
    ASSERT_EQ(print(ALPHA, job("one", data)), 0) << read_file(w.dir() / "lanctl.err");
    EXPECT_TRUE(wait_until([&] { return status_word() == "off"; }, 5s)) << status_word();
    printer.start();
    ASSERT_TRUE(wait_until([&] { return printer.closed() >= 1; }, 20s)) << log();
    auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0] == data) << jobs[0].size();
    EXPECT_TRUE(wait_until([&] { return status_word() == "on "; }, 5s)) << status_word() << log();
    EXPECT_TRUE(wait_until(
        [&] { return read_file(w.dir() / "jobs.csv").find("printed") != std::string::npos; }));
    std::string csv = read_file(w.dir() / "jobs.csv");
    EXPECT_EQ(csv.rfind("port,station,address,name,bytes,start,end,result,retries,reason,id,pages\n"
                        "lpt1,alpha,02:00:00:00:00:a1,lpt1 from alpha (02:00:00:00:00:a1),100000,",
                        0),
              0u)
        << csv;
}

// A reset mid-job: the job comes again whole, and the next job stays a job of its own.
TEST_F(SocketE2e, ResetMidJobSendsTheJobAgainWhole) {
    tcp_printer printer;
    printer.reset_after.store(20000);
    printer.start();
    start_server(printer.uri());
    std::string one = random_bytes(200000, 4), two = random_bytes(50000, 5);
    ASSERT_EQ(print(ALPHA, job("one", one)), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_EQ(print(BRAVO, job("two", two)), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until([&] { return printer.closed() >= 2; }, 30s)) << log();
    auto jobs = printer.jobs();
    ASSERT_EQ(jobs.size(), 3u) << log();
    EXPECT_EQ(jobs[0].size(), 20000u) << "the connection that was reset";
    EXPECT_TRUE(jobs[1] == one) << jobs[1].size();
    EXPECT_TRUE(jobs[2] == two) << jobs[2].size();
    EXPECT_NE(log().find("printed, retried 1 times"), std::string::npos) << log();
}

// A printer that stops reading: the server holds the station back, keeps no core busy,
// and everything prints once the printer reads again.
TEST_F(SocketE2e, StalledPrinterIsBusyWithoutSpinning) {
    tcp_printer printer;
    printer.reading.store(false);
    printer.start();
    start_server(printer.uri());
    std::string data = random_bytes(6 * 1024 * 1024, 6);
    process client(w.lanctl({"--address", ALPHA, "--wait", "60", "print", "--port", "1",
                             job("big", data).string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] { return printer.connections() >= 1; }));
    std::this_thread::sleep_for(1500ms);  // socket buffers full, the pool filling
    double before = cpu_seconds(w.server.pid());
    std::this_thread::sleep_for(2s);
    double used = cpu_seconds(w.server.pid()) - before;
    EXPECT_LT(used, 0.5) << "seconds of processor in 2 s while the printer reads nothing";
    EXPECT_TRUE(client.running()) << "the client waits for the held-back job";
    printer.reading.store(true);
    EXPECT_EQ(client.wait(60s), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until([&] { return printer.closed() >= 1; }, 30s)) << log();
    EXPECT_TRUE(printer.jobs()[0] == data) << printer.jobs()[0].size();
}

// The server killed in the middle of a job to a slow printer and started again: what it
// had acknowledged reaches the printer; at most the last block written before the kill
// arrives twice.
TEST_F(SocketE2e, KilledServerPrintsWhatItAcknowledged) {
    constexpr std::size_t RECORDS = 200000;  // 2 MB
    tcp_printer printer;
    printer.bytes_per_s.store(400000);
    printer.start();
    fs::path spool = w.dir() / "spool";
    start_server(printer.uri(), {"--spool", spool.string()});
    std::string data = numbered(RECORDS);
    process client(w.lanctl({"--address", ALPHA, "--timeout", "30", "print", "--port", "1",
                             job("rec", data).string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] { return printer.total() >= 300000; }, 20s));
    w.server.signal(SIGKILL);
    w.server.wait();
    uint64_t before_restart = printer.total();
    fs::rename(w.dir() / "server.err", w.dir() / "first-server.err");
    ASSERT_TRUE(w.start_server({"--lpt1", printer.uri(), "--lpt2", "none", "--lpt3", "none",
                                "--spool", spool.string(), "hp"}))
        << log();
    EXPECT_EQ(client.wait(60s), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(
        wait_until([&] { return printer.total() >= data.size() && printer.closed() >= 2; }, 30s))
        << printer.total() << " of " << data.size() << ", " << printer.closed() << " closed\n"
        << read_file(w.dir() / "first-server.err") << log();
    std::this_thread::sleep_for(500ms);
    std::string got;
    for (const auto& j : printer.jobs()) got += j;
    // Exactly the acknowledged bytes, in order, with one seam where the restart took up
    // the job at its mark: what was written after the last mark comes twice, no more
    // than a block, and nothing is missing.
    ASSERT_GE(got.size(), data.size())
        << "bytes lost; " << before_restart << " before the restart\n"
        << log();
    std::size_t doubled = got.size() - data.size();
    EXPECT_LE(doubled, 65536u) << "doubled beyond the last block";
    std::size_t prefix = 0;
    while (prefix < data.size() && got[prefix] == data[prefix]) ++prefix;
    ASSERT_GE(prefix, doubled);
    EXPECT_TRUE(got.compare(prefix, std::string::npos, data, prefix - doubled, std::string::npos) ==
                0)
        << "after byte " << prefix << " the printer got something else than the job from its mark";
    // The numbered records make the seam visible: each number, once or (at the seam) twice.
    std::size_t records = 0;
    for (std::size_t at = 0; (at = got.find('\n', at)) != std::string::npos; ++at) ++records;
    EXPECT_GE(records, RECORDS);
    EXPECT_NE(log().find("of a previous run taken up"), std::string::npos) << log();
}

// A job whose end the station had sent when the server was killed still prints after the
// restart, and holds no port: the station's next job, under a number of its own choosing
// (it forgot its numbers, as after a reboot), is not held up as the rest of an old one.
TEST_F(SocketE2e, AnEndedJobHoldsNoPortAfterARestart) {
    tcp_printer printer;
    printer.bytes_per_s.store(20000);  // still in the spool when the server dies
    printer.start();
    fs::path spool = w.dir() / "spool";
    std::vector<std::string> args{"--lpt1", printer.uri(), "--lpt2",       "none", "--lpt3",
                                  "none",   "--spool",     spool.string(), "hp"};
    ASSERT_TRUE(w.start_server(args)) << log();
    std::string first = numbered(20000);
    ASSERT_EQ(print(ALPHA, job("first", first)), 0) << read_file(w.dir() / "lanctl.err");
    w.server.signal(SIGKILL);
    w.server.wait();
    ASSERT_LT(printer.total(), first.size()) << "the job was done before the kill";
    fs::remove_all(w.dir() / "lanctl");
    fs::rename(w.dir() / "server.err", w.dir() / "first-server.err");
    printer.bytes_per_s.store(0);
    ASSERT_TRUE(w.start_server(args)) << log();
    std::string second = numbered(100, 900000);
    ASSERT_EQ(print(ALPHA, job("second", second), "second"), 0)
        << read_file(w.dir() / "second.err");
    EXPECT_EQ(log().find("Wrong packet"), std::string::npos) << log();
    // The first job's rest from its mark, then the second whole.
    EXPECT_TRUE(wait_until(
        [&] {
            auto jobs = printer.jobs();
            return jobs.size() >= 3 && jobs.back() == second;
        },
        30s))
        << printer.jobs().size() << " jobs\n"
        << log();
}

}  // namespace

namespace {

// A printer form or option the server cannot use: one line on standard error, status 3.
TEST(PrinterForms, BadFormsAndOptionsEndWithStatus3) {
    world w("forms");
    struct bad {
        const char* dev;
        const char* says;
    };
    const bad cases[] = {
        {"socket://", "expected socket://HOST[:PORT]"},
        {"socket://printer:99999", "the port must be a number from 1 to 65535"},
        {"socket://127.0.0.1?idle=0", "idle=0: expected seconds, 1 to 86400"},
        {"socket://127.0.0.1?colour=1", "unknown option \"colour\""},
        {"ipp://", "expected ipp://HOST[:PORT]/PATH"},
        {"ipp://printer", "the printer's path is missing"},
        {"cups:bad/queue", "not a queue name"},
        {"pdf:/nonexistent-dir-of-the-test", "No such file or directory"},
        {"cups:raw?format=nonsense", "expected a MIME type"},
        {"/dev/parport0?ff=1", "ff and charset need a printer that is not driven by its registers"},
    };
    for (const bad& c : cases) {
        SCOPED_TRACE(c.dev);
        fs::remove(w.dir() / "bad.err");
        EXPECT_EQ(run({server_bin(), "--headless", "--lpt1", c.dev, "hp"}, w.options("bad")), 3);
        std::string err = read_file(w.dir() / "bad.err");
        EXPECT_NE(err.find(c.says), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// A printer that stops reading for longer than the port's idle time while a station
// prints: the server holds the station back, which is no silence of the station, so the
// print stays one job on one connection, byte for byte.
TEST_F(SocketE2e, AStallLongerThanTheIdleTimeKeepsTheJobWhole) {
    tcp_printer printer;
    printer.reading.store(false);
    printer.start();
    start_server(printer.uri() + "?idle=1");
    std::string data = random_bytes(2 * 1024 * 1024, 91);
    process client(w.lanctl({"--address", ALPHA, "print", "--port", "1", job("big", data).string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] { return printer.connections() >= 1; })) << log();
    std::this_thread::sleep_for(4s);  // four idle times with the station held back
    printer.reading.store(true);
    EXPECT_EQ(client.wait(60s), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until([&] { return printer.total() >= data.size(); }, 30s))
        << printer.total() << " of " << data.size() << "\n"
        << log();
    std::this_thread::sleep_for(1500ms);  // a second job would have begun by now
    auto jobs = printer.jobs();
    EXPECT_EQ(jobs.size(), 1u) << log();
    ASSERT_FALSE(jobs.empty());
    EXPECT_TRUE(jobs[0] == data) << jobs[0].size();
}

// A printer that resets every connection part way: the job is sent again a bounded number
// of times, each after a longer wait, then it is failed with the printer's error in the
// log and its spool file is kept, whole, for a reprint.
TEST_F(SocketE2e, APrinterThatAlwaysResetsFailsTheJobAfterFiveAttempts) {
    tcp_printer printer;
    printer.reset_after.store(30000);
    printer.reset_every.store(true);
    printer.start();
    fs::path spool = w.dir() / "spool";
    start_server(printer.uri(), {"--spool", spool.string(), "--job-log",
                                 (w.dir() / "jobs.csv").string()});
    std::string data = random_bytes(120000, 93);
    ASSERT_EQ(print(ALPHA, job("job", data)), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until([&] { return log().find(", failed: ") != std::string::npos; }, 30s))
        << printer.connections() << " connections\n"
        << log();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(printer.connections(), 5u) << log();
    std::string line = log().substr(log().find("server: lpt1 job"));
    EXPECT_NE(line.find("; kept as " + (spool / "lpt1-").string()), std::string::npos) << line;
    EXPECT_NE(read_file(w.dir() / "jobs.csv").find(",failed,4,"), std::string::npos)
        << read_file(w.dir() / "jobs.csv");
    std::vector<fs::path> kept;
    for (auto& e : fs::directory_iterator(spool))
        if (e.path().extension() == ".failed") kept.push_back(e.path());
    ASSERT_EQ(kept.size(), 1u);
    // The kept file holds every byte of the job, behind its header, one record per frame.
    std::string file = read_file(kept[0]);
    std::string back;
    for (std::size_t at = 64; at + 16 <= file.size();) {
        std::size_t len = static_cast<uint8_t>(file[at + 8]) | static_cast<uint8_t>(file[at + 9]) << 8;
        back += file.substr(at + 16, len);
        at += 16 + len;
    }
    EXPECT_TRUE(back == data) << back.size();
}

// A printer that reads slowly is on and busy, never off; once it reads fast again the
// server keeps up with it.
TEST_F(SocketE2e, ASlowPrinterIsOnAndDrainsAtItsSpeed) {
    tcp_printer printer;
    printer.bytes_per_s.store(1000);
    printer.start();
    start_server(printer.uri() + "?idle=2");  // the station is held back far longer
    std::string data = random_bytes(600 * 1024, 95);
    process client(w.lanctl({"--address", ALPHA, "print", "--port", "1", job("slow", data).string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] { return printer.total() > 0; })) << log();
    std::string words;
    for (int i = 0; i < 14; ++i) {
        words += status_word() + "|";
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_EQ(words.find("off"), std::string::npos) << words << "\n" << log();
    EXPECT_EQ(log().find("lpt1 (HP): off"), std::string::npos) << log();
    printer.bytes_per_s.store(0);
    EXPECT_EQ(client.wait(60s), 0) << read_file(w.dir() / "lanctl.err");
    EXPECT_TRUE(wait_until([&] { return printer.total() >= data.size(); }, 20s))
        << printer.total() << " of " << data.size();
}

// While lpt1's network printer refuses every connection, with a job waiting for it, a
// job for the file printer of lpt2 that comes at once is printed at once: lpt2 is never
// shown off, and its job arrives whole.
TEST_F(SocketE2e, ARefusingPrinterDoesNotHoldUpTheOtherPorts) {
    tcp_printer refusing;  // bound, never listening
    ASSERT_TRUE(w.start_server({"--lpt1", refusing.uri(), "--lpt2", w.out("lpt2").string(),
                                "--lpt3", "none", "hp", "nec"}))
        << log();
    ASSERT_EQ(print(BRAVO, job("waits", random_bytes(100000, 97))), 0)
        << read_file(w.dir() / "lanctl.err");
    std::string data = random_bytes(1800000, 98);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "2", job("goes", data).string()},
                           "goes", 60s),
              0)
        << read_file(w.dir() / "goes.err");
    ASSERT_TRUE(arrives(w.out("lpt2"), data.size())) << log();
    EXPECT_TRUE(read_file(w.out("lpt2")) == data);
    EXPECT_EQ(log().find("lpt2 (NEC): off"), std::string::npos) << log();
}

}  // namespace
