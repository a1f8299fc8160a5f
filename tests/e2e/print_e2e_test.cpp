// The server end to end on a virtual segment: pktdrv, server --headless and lanctl as
// built, printers writing to files and FIFOs in the test's directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "attach/attachment.h"
#include "e2e_support.h"
#include "fifo_reader.h"
#include "proto/frame.h"
#include "raw_station.h"

using namespace e2e;

namespace {

constexpr std::size_t JOB_BYTES = 300 * 1024;  // a few hundred kilobytes per job

const char* const ALPHA = "02:00:00:00:00:a1";
const char* const BRAVO = "02:00:00:00:00:b2";
const char* const CHARLIE = "02:00:00:00:00:c3";

class PrintE2e : public ::testing::Test {
  protected:
    PrintE2e() : w(test_tag()) {}

    void SetUp() override { ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err"); }
    void TearDown() override {
        if (w.server.started()) {
            w.server.signal(SIGTERM);
            EXPECT_EQ(w.server.wait(), 0) << "the stop's exit status";
        }
        w.driver.signal(SIGTERM);
        w.driver.wait();
    }

    void start_files_server() {
        ASSERT_TRUE(
            w.start_server({"--lpt1", w.out("lpt1").string(), "--lpt2", w.out("lpt2").string(),
                            "--lpt3", w.out("lpt3").string(), "hp", "nec", "star"}))
            << read_file(w.dir() / "server.err");
    }

    std::string server_log() { return read_file(w.dir() / "server.err"); }

    // Whether the server's screen shows `station` as the owner of `port` ("lpt2").
    bool holds(const std::string& station, const std::string& port) {
        if (w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") != 0) return false;
        std::string s = read_file(w.dir() / "screen.out");
        std::size_t at = s.find(port + " ");
        if (at == std::string::npos) return false;
        std::string row = s.substr(at, s.find('\n', at) - at);
        return row.find(station) != std::string::npos;
    }

    world w;
};

TEST_F(PrintE2e, AFileArrivesByteForByteThroughEachPort) {
    start_files_server();
    for (int port = 1; port <= 3; ++port) {
        fs::path file = w.job("job" + std::to_string(port), JOB_BYTES, port);
        ASSERT_EQ(w.lanctl_run(
                      {"--address", ALPHA, "print", "--port", std::to_string(port), file.string()},
                      "lanctl"),
                  0)
            << read_file(w.dir() / "lanctl.err");
        fs::path out = w.out("lpt" + std::to_string(port));
        ASSERT_TRUE(arrives(out, JOB_BYTES)) << "lpt" << port;
        EXPECT_TRUE(read_file(out) == read_file(file)) << "lpt" << port << " differs";
    }
}

TEST_F(PrintE2e, ThreeClientsOnThreePortsAtOnceAllArriveWhole) {
    start_files_server();
    const char* stations[3] = {ALPHA, BRAVO, CHARLIE};
    std::vector<process> clients;
    std::vector<fs::path> files;
    for (int port = 1; port <= 3; ++port) {
        files.push_back(w.job("job" + std::to_string(port), JOB_BYTES, 10 + port));
        clients.emplace_back(w.lanctl({"--address", stations[port - 1], "print", "--port",
                                       std::to_string(port), files.back().string()}),
                             w.options("lanctl" + std::to_string(port)));
    }
    for (int port = 1; port <= 3; ++port) {
        EXPECT_EQ(clients[port - 1].wait(), 0)
            << read_file(w.dir() / ("lanctl" + std::to_string(port) + ".err"));
        fs::path out = w.out("lpt" + std::to_string(port));
        ASSERT_TRUE(arrives(out, JOB_BYTES));
        EXPECT_TRUE(read_file(out) == read_file(files[port - 1])) << "lpt" << port;
    }
}

class FifoE2e : public PrintE2e {
  protected:
    void SetUp() override {
        PrintE2e::SetUp();
        fifo = w.out("lpt2.fifo");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
        ASSERT_TRUE(w.start_server(
            {"--lpt1", "none", "--lpt2", fifo.string(), "--lpt3", "none", "hp", "nec", "star"}))
            << server_log();
    }
    fs::path fifo;
};

TEST_F(FifoE2e, SecondClientIsToldBusyAndPrintsAfterTheFirst) {
    std::string first_job;
    {
        raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
        for (uint32_t seq = 1; seq <= 3; ++seq) {
            std::string part = random_bytes(1000, 20 + seq);
            first_job += part;
            ASSERT_EQ(a.print(1, seq, part), ACK);
        }
        fs::path second = w.job("second", 20 * 1024, 22);
        process b(w.lanctl({"--address", BRAVO, "print", "--port", "2", second.string()}),
                  w.options("bravo"));
        // The server refuses the second station with BUSY, whose text names the owner.
        ASSERT_TRUE(wait_until([&] {
            return read_file(w.dir() / "bravo.err").find("in use by node") != std::string::npos;
        })) << read_file(w.dir() / "bravo.err");
        EXPECT_NE(read_file(w.dir() / "bravo.err").find(std::string(ALPHA) + " (alpha)"),
                  std::string::npos)
            << read_file(w.dir() / "bravo.err");
        // The server writes its message line just after the reply has gone.
        EXPECT_TRUE(wait_until([&] {
            return server_log().find(std::string(BRAVO) + " (bravo) tries to print on NEC.") !=
                   std::string::npos;
        })) << server_log();
        EXPECT_TRUE(b.running()) << "the second client gave up";

        // The first job ends; its printer starts reading; the second job follows it.
        ASSERT_EQ(a.print(1, 4, ""), ACK);
        fifo_reader reader(fifo);
        reader.start();
        EXPECT_EQ(b.wait(20s), 0) << read_file(w.dir() / "bravo.err");
        std::string expect = first_job + read_file(second);
        ASSERT_TRUE(wait_until([&] { return reader.size() >= expect.size(); }))
            << reader.size() << " of " << expect.size();
        EXPECT_TRUE(reader.text() == expect) << "the two jobs are not whole and in order";
    }
}

TEST_F(FifoE2e, TheOwnerCancelsItsJob) {
    // More than the FIFO and the printer's gathering block take, so that most stays queued.
    std::string whole;
    {
        raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
        for (uint32_t seq = 1; seq <= 200; ++seq) {
            std::string part = random_bytes(1400, 30 + seq);
            whole += part;
            ASSERT_EQ(a.print(1, seq, part), ACK) << "frame " << seq;
        }
    }
    EXPECT_EQ(w.lanctl_run({"--address", ALPHA, "cancel", "2"}, "cancel"), 0)
        << read_file(w.dir() / "cancel.err");
    EXPECT_NE(read_file(w.dir() / "cancel.out").find("cancels its job on lpt2"), std::string::npos)
        << "the reply is the screen with the cancel message: " << read_file(w.dir() / "cancel.out");
    EXPECT_NE(server_log().find(std::string(ALPHA) + " (alpha) cancels its job on lpt2"),
              std::string::npos)
        << server_log();

    fifo_reader reader(fifo);
    reader.start();
    // What had gone to the printer before the cancel comes out (with an unread FIFO that
    // is nothing: the printer was off), and then nothing more.
    std::this_thread::sleep_for(1s);
    std::size_t last = reader.size();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(reader.size(), last) << "printing went on after the cancel";
    EXPECT_LT(last, whole.size() / 2) << "the cancelled data was printed";
    // A prefix of the job, and perhaps the cancel's form feed behind it.
    std::string printed = reader.text();
    std::size_t n = printed.size();
    bool prefix = whole.compare(0, n, printed) == 0;
    bool prefix_and_feed =
        n > 0 && printed[n - 1] == '\f' && whole.compare(0, n - 1, printed, 0, n - 1) == 0;
    EXPECT_TRUE(prefix || prefix_and_feed) << "what was printed is not the start of the job";
    EXPECT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
}

// The stop closes the printers before the program goes: a job that its printer has not
// taken yet when SIGTERM comes (in the FIFO and in lpt2's gathering block, the printer
// reading nothing) still reaches it whole once the printer reads again.
TEST_F(FifoE2e, AGatheredJobReachesItsPrinterAfterTheStop) {
    int held = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(held, 0) << std::strerror(errno);
    std::string whole;
    {
        raw_station a(w, {0x02, 0, 0, 0, 0, 0xA1});
        // More than the FIFO holds, less than the FIFO and the gathering block together.
        for (uint32_t seq = 1; seq <= 70; ++seq) {
            std::string part = random_bytes(1400, 50 + seq);
            whole += part;
            ASSERT_EQ(a.print(1, seq, part), ACK) << "frame " << seq;
        }
    }
    // Nothing left in the server's buffers: the rest of the job is gathered.
    auto lpt2_buffered = [&] {
        if (w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") != 0) return std::string();
        std::string s = read_file(w.dir() / "screen.out");
        std::size_t at = s.find("lpt2");  // column 3; the rest of the row is ASCII
        return at == std::string::npos || s.size() < at + 73 ? std::string() : s.substr(at + 70, 3);
    };
    ASSERT_TRUE(wait_until([&] { return lpt2_buffered() == "  0"; })) << lpt2_buffered();
    w.server.signal(SIGTERM);
    std::string got;
    char buf[65536];
    auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{held, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(held, buf, sizeof buf);
        if (n == 0) break;  // the server closed its end
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    close(held);
    EXPECT_EQ(w.server.wait(), 0) << "the stop's exit status";
    EXPECT_EQ(got.size(), whole.size());
    EXPECT_TRUE(got == whole) << "the job did not arrive whole and in order";
}

TEST_F(PrintE2e, ScreenCopyShowsTheStatusRows) {
    start_files_server();
    ASSERT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
    std::string s = read_file(w.dir() / "screen.out");
    // lanctl names the server on a line of its own; the rows start with the frame's corner.
    std::size_t top = s.find("\u2554");
    ASSERT_NE(top, std::string::npos) << s;
    std::vector<std::string> rows;
    for (std::size_t at = top; at < s.size();) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string::npos) nl = s.size();
        rows.push_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_GE(rows.size(), 14u) << s;
    EXPECT_NE(rows[1].find("Buffers : 300"), std::string::npos) << rows[1];
    EXPECT_NE(rows[2].find("Handle    : "), std::string::npos) << rows[2];
    EXPECT_NE(rows[2].find("Server address : "), std::string::npos) << rows[2];
    EXPECT_NE(rows[6].find("HP"), std::string::npos) << rows[6];
    EXPECT_NE(rows[8].find("NEC"), std::string::npos) << rows[8];
    EXPECT_NE(rows[10].find("STAR"), std::string::npos) << rows[10];
    EXPECT_NE(rows[6].find("on "), std::string::npos) << "a file printer is ready: " << rows[6];
}

TEST_F(PrintE2e, SurvivesABurstOfMalformedFramesAndStillAnswers) {
    start_files_server();
    raw_station junk(w, {0x02, 0, 0, 0, 0, 0xEE});
    std::vector<std::vector<uint8_t>> burst;
    // Runts: the segment carries nothing shorter than an Ethernet header.
    for (std::size_t n : {14u, 15u, 18u, 20u}) {
        auto f = junk.frame(PRINT_DATA, 1, "");
        f.resize(n);
        burst.push_back(f);
    }
    // len far beyond the frame that carries it.
    for (uint16_t len : {uint16_t{1494}, uint16_t{1600}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
        for (std::size_t size : {FRAME_MIN, FRAME_MAX}) {
            auto f = junk.frame(PRINT_DATA + 1, 1, "", size);
            set_frame_len(f.data(), len);
            burst.push_back(f);
        }
    }
    for (int cmd = 8; cmd < 256; cmd += 7) burst.push_back(junk.frame(cmd, 3, "0123456789"));
    for (int round = 0; round < 20; ++round) {
        for (const auto& f : burst) junk.send(f);
    }
    // Requests whose name has no end, or no room at all.
    const uint8_t requests[] = {QUERY, CANCEL + 2, SCREEN_REQUEST};
    for (uint8_t cmd : requests) {
        auto f = junk.frame(cmd, 4, std::string(DATA_MAX, 'N'));
        junk.send(f);
        f.resize(FRAME_HEADER);
        junk.send(f);
    }
    ASSERT_TRUE(w.server.running()) << server_log();
    EXPECT_TRUE(wait_until([&] {
        return w.lanctl_run({"--timeout", "1", "screen"}, "screen") == 0 || !w.server.running();
    })) << "no answer after the burst";
    ASSERT_TRUE(w.server.running()) << server_log();
    fs::path file = w.job("after", 50 * 1024, 41);
    ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", "3", file.string()}, "lanctl"),
              0)
        << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(arrives(w.out("lpt3"), 50 * 1024));
    std::string lpt3 = read_file(w.out("lpt3"));
    std::string job_bytes = read_file(file);
    ASSERT_GE(lpt3.size(), job_bytes.size());
    EXPECT_TRUE(lpt3.compare(lpt3.size() - job_bytes.size(), job_bytes.size(), job_bytes) == 0)
        << "the job after the burst did not arrive whole";
}

}  // namespace
