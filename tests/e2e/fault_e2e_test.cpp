// Single faults that must not take the service down: a printer that stops taking bytes,
// a port without a printer, slow NOT_FOUND answers, odd client.dat files, a printer
// file removed, strangers on the wire. The real programs on a segment of the test's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>
#include <sstream>
#include <algorithm>
#include <cstring>

#include "e2e_support.h"
#include "fifo_reader.h"
#include "raw_station.h"

using namespace e2e;

namespace {

const char* const ALPHA = "02:00:00:00:00:a1";
const char* const BRAVO = "02:00:00:00:00:b2";
const char* const CHARLIE = "02:00:00:00:00:c3";

class FaultE2e : public ::testing::Test {
  protected:
    FaultE2e() : w(test_tag()) {}
    void SetUp() override { ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err"); }
    void TearDown() override {
        if (w.server.started() && w.server.running()) {
            w.server.signal(SIGTERM);
            EXPECT_EQ(w.server.wait(), 0) << "the stop's exit status";
        }
        w.driver.signal(SIGTERM);
        w.driver.wait();
    }

    std::string server_log() { return read_file(w.dir() / "server.err"); }

    // lanctl query of `port`'s buffered count; -1 when the server did not answer.
    int buffered(int port) {
        std::error_code ec;
        fs::remove(w.dir() / "query.out", ec);
        if (w.lanctl_run({"--timeout", "1", "--json", "query", "hp"}, "query") != 0) return -1;
        std::string s = read_file(w.dir() / "query.out");
        std::size_t at = s.find("{\"lpt\": " + std::to_string(port) + ",");
        if (at == std::string::npos) return -1;
        at = s.find("\"buffered\": ", at);
        return at == std::string::npos ? -1 : std::atoi(s.c_str() + at + 12);
    }

    world w;
};

TEST_F(FaultE2e, APortWithoutPrinterRefusesPrintDataWithBusy) {
    ASSERT_TRUE(w.start_server(
        {"--lpt1", w.out("lpt1").string(), "--lpt2", "none", "--lpt3", "none", "hp", "nec"}))
        << server_log();
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    for (int port : {1, 2}) {
        auto reply = a.exchange(a.frame(static_cast<uint8_t>(PRINT_DATA + port), 1, "lost?"));
        ASSERT_FALSE(reply.empty()) << "lpt" << port + 1;
        EXPECT_EQ(frame_cmd(reply.data()), BUSY) << "lpt" << port + 1;
        std::string text(reinterpret_cast<const char*>(frame_data(reply.data())),
                         frame_len(reply.data()));
        EXPECT_NE(text.find("has no printer"), std::string::npos) << text;
    }
    EXPECT_NE(server_log().find("prints on NEC, which has no printer."), std::string::npos)
        << server_log();
    // The port with a printer takes the same frame.
    EXPECT_EQ(a.print(0, 1, "printed"), ACK);
    EXPECT_TRUE(arrives(w.out("lpt1"), 7));
}

// A FIFO printer whose reader is stopped takes nothing; its client fills what it may.
TEST_F(FaultE2e, AStalledPrinterLeavesBuffersForTheOtherPortsAndTheRequests) {
    fs::path fifo = w.out("lpt1.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    spawn_options ro = w.options("reader");
    ro.out = w.out("lpt1.got");
    process reader({"/bin/cat", fifo.string()}, ro);
    ASSERT_TRUE(w.start_server({"--lpt1", fifo.string(), "--lpt2", w.out("lpt2").string(), "--lpt3",
                                w.out("lpt3").string(), "hp", "nec", "star"}))
        << server_log();
    // The reader's open returns once the server has opened the other end.
    fs::path reader_fd = "/proc/" + std::to_string(reader.pid()) + "/fd/3";
    ASSERT_TRUE(wait_until([&] { return fs::exists(reader_fd); })) << "the server never opened";
    reader.signal(SIGSTOP);

    const std::size_t big = 1024 * 1024;  // far more than the pool and the pipe hold
    fs::path first = w.job("first", big, 1);
    process stalled(w.lanctl({"--address", ALPHA, "print", "--port", "1", first.string()}),
                    w.options("alpha"));
    // The stalled port's backlog grows until the reserve stops it.
    int last = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            int now = buffered(1);
            bool still = now == last && now > 100;
            last = now;
            return still || now < 0;
        },
        20s));
    ASSERT_GT(last, 100) << "the server stopped answering queries: "
                         << read_file(w.dir() / "query.err");
    EXPECT_TRUE(stalled.running()) << "the stalled job ended: " << read_file(w.dir() / "alpha.err");

    EXPECT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0)
        << read_file(w.dir() / "screen.err");
    // Nothing of charlie's on lpt3 (9), but the server answered the cancel.
    EXPECT_EQ(w.lanctl_run({"--address", CHARLIE, "--timeout", "1", "cancel", "3"}, "cancel"), 9)
        << read_file(w.dir() / "cancel.err");
    for (int port : {2, 3}) {
        fs::path other = w.job("other" + std::to_string(port), 200 * 1024, 10 + port);
        ASSERT_EQ(w.lanctl_run({"--address", port == 2 ? BRAVO : CHARLIE, "print", "--port",
                                std::to_string(port), other.string()},
                               "other", 60s),
                  0)
            << read_file(w.dir() / "other.err");
        fs::path out = w.out("lpt" + std::to_string(port));
        ASSERT_TRUE(arrives(out, 200 * 1024));
        EXPECT_TRUE(read_file(out) == read_file(other)) << "lpt" << port;
    }

    // The printer takes bytes again: the held-back job goes on and arrives whole.
    reader.signal(SIGCONT);
    EXPECT_EQ(stalled.wait(60s), 0) << read_file(w.dir() / "alpha.err");
    EXPECT_TRUE(arrives(w.out("lpt1.got"), big));
    EXPECT_TRUE(read_file(w.out("lpt1.got")) == read_file(first)) << "the stalled job differs";
    reader.signal(SIGTERM);
}

// Unknown names asked in a burst: each NOT_FOUND still comes three ticks late, and
// print data sent behind them is answered meanwhile.
TEST_F(FaultE2e, NotFoundRepliesComeLateWithoutStoppingTheServer) {
    ASSERT_TRUE(w.start_server(
        {"--lpt1", w.out("lpt1").string(), "--lpt2", "none", "--lpt3", "none", "hp"}))
        << server_log();
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    // Served one after another, these waits would hold the print data over a second.
    // With the print data, the burst still fits a station's queue of 10 datagrams, so
    // the segment loses none of it however late the receivers are scheduled.
    constexpr int QUERIES = 8;
    auto sent = std::chrono::steady_clock::now();
    for (int i = 0; i < QUERIES; ++i) {
        ASSERT_TRUE(a.send(a.frame(QUERY, 100 + i, std::string("NOSUCH", 7))));
    }
    ASSERT_TRUE(a.send(a.frame(PRINT_DATA, 1, "after the queries")));
    std::vector<uint8_t> order;
    while (order.size() < QUERIES + 1) {
        auto f = a.next(5s);
        ASSERT_FALSE(f.empty()) << "only " << order.size() << " replies";
        uint8_t cmd = frame_cmd(f.data());
        if (cmd == NOT_FOUND) {
            EXPECT_GE(std::chrono::steady_clock::now() - sent, 100ms) << "a NOT_FOUND came early";
        }
        order.push_back(cmd);
    }
    EXPECT_EQ(order.front(), ACK) << "the print data waited behind the queries";
    EXPECT_EQ(std::count(order.begin(), order.end(), NOT_FOUND), QUERIES);
    EXPECT_TRUE(arrives(w.out("lpt1"), 17));
}

// A client.dat that is no file: the server says it cannot open it and starts.
TEST_F(FaultE2e, AClientDatThatIsNoFileIsNotRead) {
    fs::path dat = w.dir() / "client.dat";
    struct {
        const char* what;
        void (*make)(const fs::path&);
    } const cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
        {"/dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(dat);
        c.make(dat);
        ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"})) << server_log();
        EXPECT_NE(read_file(w.dir() / "server.out").find("Cannot open file client.dat"),
                  std::string::npos);
        w.server.signal(SIGTERM);
        EXPECT_EQ(w.server.wait(), 0) << "it ignored the stop";
    }
}

// The start-up's messages that the screen shows without a line end are lines on stderr.
TEST_F(FaultE2e, StartUpMessagesAreLinesOnStderr) {
    std::string many;
    for (int i = 0; i < 21; ++i) many += "02:00:00:00:01:" + std::to_string(10 + i) + " n\n";
    struct {
        const char* what;
        std::string client_dat;  // empty: none
        const char* line;
    } const cases[] = {
        {"no client.dat", "", "Cannot open file client.dat\n"},
        {"21 names", many, "Only 20 symbolic names allowed.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(w.dir() / "client.dat");
        if (!c.client_dat.empty()) write_file(w.dir() / "client.dat", c.client_dat);
        ASSERT_TRUE(w.start_server({"--lpt1", "none", "hp"})) << server_log();
        EXPECT_NE(server_log().find(c.line), std::string::npos) << server_log();
        w.server.signal(SIGTERM);
        EXPECT_EQ(w.server.wait(), 0);
    }
}

// A file printer on a disk that fills up: the error with its errno text, and "on" again
// when there is room; the job arrives whole. The disk is a small tmpfs that only the
// server's mount namespace sees.
TEST_F(FaultE2e, APrinterStateChangeIsALineOnStderr) {
    fs::path disk = w.dir() / "disk";
    fs::create_directory(disk);
    if (run({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
             "mount -t tmpfs -o size=128k tmpfs " + disk.string()},
            w.options("unshare")) != 0) {
        GTEST_SKIP() << "no tmpfs in a private mount namespace here: "
                     << read_file(w.dir() / "unshare.err");
    }
    std::string mount = "mount -t tmpfs -o size=128k tmpfs " + disk.string() +
                        " && head -c 100k /dev/zero > " + disk.string() + "/filler && exec \"$@\"";
    w.wrap = {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", mount, "sh"};
    ASSERT_TRUE(w.start_server({"--lpt1", (disk / "lpt1").string(), "hp"})) << server_log();
    w.wrap.clear();

    fs::path file = w.job("job", 60 * 1024, 3);
    process client(w.lanctl({"--address", ALPHA, "print", "--port", "1", file.string()}),
                   w.options("alpha"));
    ASSERT_TRUE(wait_until([&] {
        return server_log().find("lpt1 (HP): error: No space left on device\n") !=
               std::string::npos;
    })) << server_log();
    std::string pid = std::to_string(w.server.pid());
    ASSERT_EQ(run({"/usr/bin/nsenter", "-t", pid, "-m", "rm", (disk / "filler").string()},
                  w.options("nsenter")),
              0)
        << read_file(w.dir() / "nsenter.err");
    EXPECT_TRUE(wait_until([&] {
        return server_log().find("lpt1 (HP): on\n") != std::string::npos;
    })) << server_log();
    EXPECT_EQ(client.wait(30s), 0) << read_file(w.dir() / "alpha.err");
    fs::path printed = "/proc/" + pid + "/root" + (disk / "lpt1").string();
    EXPECT_TRUE(arrives(printed, 60 * 1024));
    EXPECT_TRUE(read_file(printed) == read_file(file)) << "the job is not whole";
}

// --only-known: a station that client.dat lacks may ask, but neither print nor cancel.
TEST_F(FaultE2e, OnlyKnownStationsPrintOrCancel) {
    ASSERT_TRUE(w.start_server({"--only-known", "--lpt1", w.out("lpt1").string(), "hp"}))
        << server_log();
    raw_station stranger(w, {0x02, 0, 0, 0, 0, 0xEE});
    for (uint8_t cmd : {uint8_t{PRINT_DATA}, uint8_t{CANCEL}}) {
        auto r = stranger.exchange(stranger.frame(cmd, 5, "forged"));
        ASSERT_FALSE(r.empty()) << int(cmd);
        EXPECT_EQ(frame_cmd(r.data()), BUSY) << int(cmd);
        std::string text(reinterpret_cast<const char*>(frame_data(r.data())), frame_len(r.data()));
        EXPECT_NE(text.find("02:00:00:00:00:ee is not known"), std::string::npos) << text;
    }
    auto r = stranger.exchange(stranger.frame(QUERY, 6, std::string("HP", 3)));
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(frame_cmd(r.data()), 0) << "a stranger's query is answered";
    EXPECT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
    // The port is still free for a known station, and the forged bytes never printed.
    raw_station alpha(w, {0x02, 0, 0, 0, 0, 0xA1});
    EXPECT_EQ(alpha.print(0, 1, "known"), ACK);
    EXPECT_TRUE(arrives(w.out("lpt1"), 5));
    EXPECT_EQ(read_file(w.out("lpt1")), "known");
}

// The printer file's directory removed between two jobs: the server shows the printer
// off while the path leads nowhere and writes the next job where the path leads again.
TEST_F(FaultE2e, ARemovedPrinterFileIsOpenedAgain) {
    fs::path sub = w.out("sub");
    fs::create_directory(sub);
    fs::path printer = sub / "lpt1";
    ASSERT_TRUE(w.start_server({"--lpt1", printer.string(), "hp"})) << server_log();
    fs::path one = w.job("one", 20 * 1024, 4);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", one.string()}, "one"), 0);
    ASSERT_TRUE(arrives(printer, 20 * 1024));

    fs::remove_all(sub);
    fs::path two = w.job("two", 20 * 1024, 5);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", two.string()}, "two"), 0);
    EXPECT_TRUE(wait_until([&] {
        return server_log().find("lpt1 (HP): off\n") != std::string::npos;
    })) << server_log();
    fs::create_directory(sub);
    ASSERT_TRUE(arrives(printer, 20 * 1024)) << "the second job never reached the path";
    EXPECT_TRUE(read_file(printer) == read_file(two)) << "the second job is not whole";
    EXPECT_TRUE(wait_until([&] {
        return server_log().find("lpt1 (HP): on\n") != std::string::npos;
    })) << server_log();
}

// A FIFO printer's reader that goes away while the pipe holds part of a job: a reader
// that never reads a small job, and one that pauses, drains what the pipe holds, goes
// away for two seconds and comes back, again and again. What the pipe held when it left
// is the next reader's, and the job arrives byte for byte, every time.
TEST_F(FaultE2e, AFifoReaderThatGoesAwayLosesNothing) {
    fs::path fifo = w.out("lpt1.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_TRUE(w.start_server({"--lpt1", fifo.string(), "--lpt2", "none", "--lpt3", "none", "hp"}))
        << server_log();
    std::string data;
    char rec[1001];
    for (int i = 0; i < 3000; ++i) {
        std::snprintf(rec, sizeof rec, "%06d", i);
        data += std::string(rec) + std::string(993, static_cast<char>('a' + i % 26)) + "\n";
    }
    fs::path file = w.dir() / "numbered";
    write_file(file, data);

    // A small job that the pipe takes whole, and a reader that goes without reading it;
    // the next one comes two seconds later.
    {
        std::string small = data.substr(0, 40000);
        fs::path job = w.dir() / "small";
        write_file(job, small);
        int idle = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(idle, 0) << std::strerror(errno);
        ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", job.string()}, "small"),
                  0);
        ASSERT_TRUE(wait_until([&] { return server_log().find(", printed") != std::string::npos; }))
            << server_log();
        close(idle);
        std::this_thread::sleep_for(2s);
        fifo_reader next(fifo);
        next.start();
        EXPECT_TRUE(wait_until([&] { return next.size() >= small.size(); }, 3s))
            << next.size() << " of " << small.size() << " bytes reached the next reader";
        EXPECT_TRUE(next.text() == small);
    }

    for (int pass = 0; pass < 4; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        std::string got;
        auto read_some = [&](int fd, std::size_t until, bool stop_when_empty) {
            char buf[65536];
            auto give_up = std::chrono::steady_clock::now() + 30s;
            while (got.size() < until && std::chrono::steady_clock::now() < give_up) {
                ssize_t n = read(fd, buf, sizeof buf);
                if (n > 0) {
                    got.append(buf, static_cast<std::size_t>(n));
                } else if (stop_when_empty && n < 0 && errno == EAGAIN) {
                    return;
                } else {
                    std::this_thread::sleep_for(1ms);
                }
            }
        };
        int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        process client(w.lanctl({"--address", ALPHA, "print", "--port", "1", file.string()}),
                       w.options("lanctl"));
        read_some(fd, 1000000, false);
        if (pass % 2 == 0) {
            std::this_thread::sleep_for(300ms);  // the pipe fills
            read_some(fd, data.size(), true);    // what it holds
            // The server writes on at once: the pipe holds some of it again when it goes.
            std::this_thread::sleep_for(100ms);
        }
        // Else it goes in the middle of the stream, with the few bytes of the last frames in
        // the pipe and the server writing on.
        close(fd);
        std::size_t left_at = got.size();
        std::this_thread::sleep_for(2s);
        fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        read_some(fd, data.size(), false);
        close(fd);
        EXPECT_EQ(client.wait(30s), 0) << read_file(w.dir() / "lanctl.err");
        ASSERT_EQ(got.size(), data.size()) << "the reader left at byte " << left_at;
        std::size_t same = 0;
        while (same < data.size() && got[same] == data[same]) ++same;
        EXPECT_EQ(same, data.size()) << "differs from byte " << same << " (record " << same / 1000
                                     << "); the reader left at byte " << left_at;
    }
}

// A client that gives up waiting for a printer that is off ends its job: it says how
// much was acknowledged, and the station's next print is taken at once. What was
// acknowledged prints, then the next job; the log says "Wrong packet" once at most.
TEST_F(FaultE2e, AClientThatGivesUpEndsItsJob) {
    fs::path fifo = w.out("lpt1.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_TRUE(w.start_server({"--buffers", "40", "--lpt1", fifo.string(), "--lpt2", "none",
                                "--lpt3", "none", "hp"}))
        << server_log();
    fs::path one = w.job("one", 300000, 61);
    EXPECT_EQ(w.lanctl_run({"--address", ALPHA, "--wait", "2", "print", "--port", "1", one.string()},
                           "one", 20s),
              6);
    std::string said = read_file(w.dir() / "one.err");
    std::size_t at = said.find(" bytes acknowledged); the job was ended");
    ASSERT_NE(at, std::string::npos) << said;
    std::size_t open_paren = said.rfind('(', at);
    std::size_t acked = std::stoul(said.substr(open_paren + 1, at - open_paren - 1));
    EXPECT_GT(acked, 0u);
    EXPECT_LT(acked, 300000u);

    fifo_reader reader(fifo);
    reader.start();
    fs::path two = w.job("two", 20000, 62);
    EXPECT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", two.string()}, "two", 15s),
              0)
        << read_file(w.dir() / "two.err") << server_log();
    std::string want = read_file(one).substr(0, acked) + read_file(two);
    EXPECT_TRUE(wait_until([&] { return reader.size() >= want.size(); }))
        << reader.size() << " of " << want.size();
    EXPECT_TRUE(reader.text() == want);
    std::string log = server_log();
    std::size_t wrong = 0;
    for (std::size_t k = 0; (k = log.find("Wrong packet received", k)) != std::string::npos; ++k)
        ++wrong;
    EXPECT_LE(wrong, 1u) << log;
}

// A station that sends out of sequence again and again: the screen shows each frame, the
// log the first, and once the port moves on one line with how many there were.
TEST_F(FaultE2e, WrongPacketsAreLoggedOncePerReservationWithACount) {
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "--lpt2", "none", "--lpt3",
                                "none", "hp"}))
        << server_log();
    raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
    ASSERT_EQ(a.print(0, 700, "first"), ACK);
    for (int i = 0; i < 25; ++i) ASSERT_TRUE(a.send(a.frame(PRINT_DATA, 900 + i, "stray")));
    ASSERT_TRUE(wait_until([&] {
        return w.lanctl_run({"--timeout", "0.3", "screen"}, "screen", 2s) == 0 &&
               read_file(w.dir() / "screen.out").find("Wrong packet received 924 700.") !=
                   std::string::npos;
    })) << read_file(w.dir() / "screen.out");
    ASSERT_EQ(a.print(0, 701, "second"), ACK);
    std::string log = server_log();
    std::size_t lines = 0;
    for (std::size_t k = 0; (k = log.find("Wrong packet received 9", k)) != std::string::npos; ++k)
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
    EXPECT_NE(log.find("Wrong packet received 900 700."), std::string::npos) << log;
    EXPECT_NE(log.find("Wrong packet received 25 times on HP from 02:00:00:00:00:a1"),
              std::string::npos)
        << log;
}

// lanctl cancel tells a cancel that found the station's job from one that found nothing
// of it: the latter says so and exits with a status of its own.
TEST_F(FaultE2e, ACancelOfNothingSaysSo) {
    fs::path fifo = w.out("lpt1.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ASSERT_TRUE(w.start_server({"--lpt1", fifo.string(), "--lpt2", "none", "--lpt3", "none", "hp"}))
        << server_log();
    auto cancel = [&](const char* station, const std::string& log) {
        return w.lanctl_run({"--address", station, "--timeout", "1", "cancel", "1"}, log, 20s);
    };
    EXPECT_EQ(cancel(CHARLIE, "idle"), 9) << "an idle port";
    EXPECT_NE(read_file(w.dir() / "idle.err").find("lanctl: nothing of yours on lpt1"),
              std::string::npos)
        << read_file(w.dir() / "idle.err");
    // Alpha's job waits for a reader; alpha's reservation is over once it has sent it all.
    fs::path job = w.job("job", 30000, 71);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "1", job.string()}, "print"), 0);
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(cancel(BRAVO, "other"), 9) << "another station's job is not bravo's";
    EXPECT_EQ(cancel(ALPHA, "own"), 0) << read_file(w.dir() / "own.err");
    EXPECT_EQ(cancel(ALPHA, "again"), 9) << "cancelled already";
}

// However a job ends, it is one line in the log and one record of the job log with the
// same words: printed, cancelled by the station, interrupted by the server's stop. The
// job log starts with its column names and gives times with their zone.
TEST_F(FaultE2e, EveryJobEndIsOneLineAndOneRecord) {
    fs::path two = w.out("lpt2.fifo"), three = w.out("lpt3.fifo");
    ASSERT_EQ(mkfifo(two.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(three.c_str(), 0600), 0);
    fs::path csv = w.dir() / "jobs.csv";
    ASSERT_TRUE(w.start_server({"--job-log", csv.string(), "--lpt1", w.out("lpt1").string(),
                                "--lpt2", two.string(), "--lpt3", three.string(), "hp", "nec",
                                "star"}))
        << server_log();
    fs::path job = w.job("job", 20000, 81);
    for (auto [station, port] : {std::pair{ALPHA, "1"}, {BRAVO, "2"}, {CHARLIE, "3"}}) {
        ASSERT_EQ(w.lanctl_run({"--address", station, "print", "--port", port, job.string()},
                               std::string("print") + port),
                  0);
    }
    ASSERT_TRUE(arrives(w.out("lpt1"), 20000));
    EXPECT_EQ(w.lanctl_run({"--address", BRAVO, "--timeout", "1", "cancel", "2"}, "cancel"), 0)
        << read_file(w.dir() / "cancel.err");
    ASSERT_TRUE(wait_until([&] { return read_file(csv).find(",cancelled,") != std::string::npos; }))
        << read_file(csv) << server_log();
    w.server.signal(SIGTERM);
    w.server.wait();

    std::string log = server_log();
    struct end {
        const char* port;
        const char* result;
        const char* reason;
    };
    const end ends[] = {{"lpt1", "printed", ""},
                        {"lpt2", "cancelled", "by the station"},
                        {"lpt3", "interrupted", "the server stopped; the next run prints the rest"}};
    std::istringstream records(read_file(csv));
    std::string header;
    std::getline(records, header);
    EXPECT_EQ(header, "port,station,address,name,bytes,start,end,result,retries,reason,id,pages");
    std::vector<std::string> lines;
    for (std::string l; std::getline(records, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u) << read_file(csv);
    for (const end& e : ends) {
        SCOPED_TRACE(e.port);
        std::string said = std::string(" job \"") + e.port + " from ";
        std::size_t n = 0, at = 0;
        for (std::size_t k = 0; (k = log.find(said, k)) != std::string::npos; ++k, ++n) at = k;
        ASSERT_EQ(n, 1u) << log;
        std::string line = log.substr(at, log.find('\n', at) - at);
        std::string words = std::string(e.result) + (*e.reason ? std::string(": ") + e.reason : "");
        EXPECT_NE(line.find(", " + words), std::string::npos) << line;
        auto rec = std::find_if(lines.begin(), lines.end(),
                                [&](const std::string& l) { return l.rfind(e.port, 0) == 0; });
        ASSERT_NE(rec, lines.end());
        EXPECT_NE(rec->find(std::string(",") + e.result + ",0," + e.reason + ","),
                  std::string::npos)
            << *rec;
        // Start and end, ISO 8601 with the zone.
        std::vector<std::string> fields;
        std::istringstream f(*rec);
        for (std::string x; std::getline(f, x, ',');) fields.push_back(x);
        ASSERT_GE(fields.size(), 7u) << *rec;
        for (int k : {5, 6}) {
            const std::string& t = fields[k];
            ASSERT_EQ(t.size(), 25u) << t;
            EXPECT_EQ(t[10], 'T') << t;
            EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
            EXPECT_EQ(t[22], ':') << t;
        }
    }
}

}  // namespace
