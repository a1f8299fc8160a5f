// The server end to end on a virtual segment: pktdrv, server --headless and lanctl as
// built, printers writing to files and FIFOs in the test's directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "e2e_support.h"
#include "pktdrv/attachment.h"
#include "server/frame.h"

using namespace e2e;

namespace {

constexpr std::size_t JOB_BYTES = 300 * 1024;  // a few hundred kilobytes per job

const char* const ALPHA = "02:00:00:00:00:a1";
const char* const BRAVO = "02:00:00:00:00:b2";
const char* const CHARLIE = "02:00:00:00:00:c3";

std::string test_tag() {
    std::string t = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    return t.substr(0, 24);
}

// Reads a FIFO into a string on a thread of its own, from start() until it goes.
class fifo_reader {
public:
    explicit fifo_reader(const fs::path& p) : path_(p) {}
    ~fifo_reader() {
        done_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    void start() {
        // Non-blocking, so that the thread never waits for a writer that does not come.
        fd_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(fd_, 0) << "open " << path_ << ": " << std::strerror(errno);
        thread_ = std::thread([this] {
            char buf[65536];
            while (!done_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 20) <= 0) continue;
                ssize_t n = read(fd_, buf, sizeof buf);
                if (n <= 0) {
                    std::this_thread::sleep_for(5ms);  // no writer at the moment
                    continue;
                }
                std::lock_guard<std::mutex> l(m_);
                got_.append(buf, static_cast<std::size_t>(n));
            }
            close(fd_);
        });
    }
    std::size_t size() {
        std::lock_guard<std::mutex> l(m_);
        return got_.size();
    }
    std::string text() {
        std::lock_guard<std::mutex> l(m_);
        return got_;
    }

private:
    fs::path path_;
    int fd_ = -1;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::mutex m_;
    std::string got_;
};

class PrintE2e : public ::testing::Test {
protected:
    PrintE2e() : w(test_tag()) {}

    void SetUp() override {
        ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    }
    void TearDown() override {
        if (w.server.started()) {
            w.server.signal(SIGTERM);
            EXPECT_EQ(w.server.wait(), 1) << "the stop's exit status";
        }
        w.driver.signal(SIGTERM);
        w.driver.wait();
    }

    void start_files_server() {
        ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "--lpt2",
                                    w.out("lpt2").string(), "--lpt3", w.out("lpt3").string(),
                                    "hp", "nec", "star"}))
            << read_file(w.dir() / "server.err");
    }

    fs::path job(const std::string& name, std::size_t n, uint32_t seed) {
        fs::path p = w.dir() / name;
        write_file(p, random_bytes(n, seed));
        return p;
    }

    // Waits for `p` to reach `n` bytes.
    bool arrives(const fs::path& p, std::size_t n) {
        return wait_until([&] {
            std::error_code ec;
            return fs::file_size(p, ec) >= n && !ec;
        });
    }

    std::string server_log() { return read_file(w.dir() / "server.err"); }

    world w;
};

TEST_F(PrintE2e, AFileArrivesByteForByteThroughEachPort) {
    start_files_server();
    for (int port = 1; port <= 3; ++port) {
        fs::path file = job("job" + std::to_string(port), JOB_BYTES, port);
        ASSERT_EQ(w.lanctl_run({"--address", ALPHA, "print", "--port", std::to_string(port),
                                file.string()},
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
        files.push_back(job("job" + std::to_string(port), JOB_BYTES, 10 + port));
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
        ASSERT_TRUE(w.start_server({"--lpt1", "none", "--lpt2", fifo.string(), "--lpt3", "none",
                                    "hp", "nec", "star"}))
            << server_log();
    }
    fs::path fifo;
};

TEST_F(FifoE2e, SecondClientIsToldBusyAndPrintsAfterTheFirst) {
    // More than the pool holds, so the first job cannot end before its printer reads.
    fs::path first = job("first", 600 * 1024, 21);
    fs::path second = job("second", 20 * 1024, 22);
    process a(w.lanctl({"--address", ALPHA, "print", "--port", "2", first.string()}),
              w.options("alpha"));
    // The first job holds the port as soon as its first frame is acknowledged.
    ASSERT_TRUE(wait_until([&] {
        return w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") == 0 &&
               read_file(w.dir() / "screen.out").find(ALPHA) != std::string::npos;
    }));
    process b(w.lanctl({"--address", BRAVO, "print", "--port", "2", second.string()}),
              w.options("bravo"));
    ASSERT_TRUE(wait_until(
        [&] { return server_log().find("tries to print on NEC.") != std::string::npos; }))
        << server_log();
    EXPECT_NE(server_log().find(std::string(BRAVO) + " (bravo) tries to print on NEC."),
              std::string::npos)
        << server_log();

    fifo_reader reader(fifo);
    reader.start();
    EXPECT_EQ(a.wait(30s), 0) << read_file(w.dir() / "alpha.err");
    EXPECT_EQ(b.wait(30s), 0) << read_file(w.dir() / "bravo.err");
    std::string expect = read_file(first) + read_file(second);
    ASSERT_TRUE(wait_until([&] { return reader.size() >= expect.size(); }))
        << reader.size() << " of " << expect.size();
    EXPECT_TRUE(reader.text() == expect) << "the two jobs are not whole and in order";
}

TEST_F(FifoE2e, TheOwnerCancelsItsJob) {
    fs::path big = job("big", 600 * 1024, 31);
    process a(w.lanctl({"--address", ALPHA, "print", "--port", "2", big.string()}),
              w.options("alpha"));
    // Let the queue fill while nobody reads the printer, then break the client off.
    ASSERT_TRUE(wait_until([&] {
        return w.lanctl_run({"--timeout", "0.5", "screen"}, "screen") == 0 &&
               read_file(w.dir() / "screen.out").find(ALPHA) != std::string::npos;
    }));
    std::this_thread::sleep_for(300ms);
    a.signal(SIGKILL);
    a.wait();

    EXPECT_EQ(w.lanctl_run({"--address", ALPHA, "cancel", "2"}, "cancel"), 0)
        << read_file(w.dir() / "cancel.err");
    EXPECT_NE(read_file(w.dir() / "cancel.out").find("cancels its job on lpt2"),
              std::string::npos)
        << "the reply is the screen with the cancel message: " << read_file(w.dir() / "cancel.out");
    EXPECT_NE(server_log().find(std::string(ALPHA) + " (alpha) cancels its job on lpt2"),
              std::string::npos)
        << server_log();

    fifo_reader reader(fifo);
    reader.start();
    // What had gone to the printer before the cancel comes out, and then nothing more.
    std::size_t last = 0;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(50ms);
        last = reader.size();
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(reader.size(), last) << "data still arriving after the cancel";
    EXPECT_LT(last, std::size_t{600 * 1024});
    // A prefix of the job, and perhaps the cancel's form feed behind it.
    std::string printed = reader.text();
    std::string whole = read_file(big);
    std::size_t n = printed.size();
    bool prefix = whole.compare(0, n, printed) == 0;
    bool prefix_and_feed =
        n > 0 && printed[n - 1] == '\f' && whole.compare(0, n - 1, printed, 0, n - 1) == 0;
    EXPECT_TRUE(prefix || prefix_and_feed) << "what was printed is not the start of the job";
    ASSERT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
}

TEST_F(PrintE2e, ScreenCopyShowsTheStatusRows) {
    start_files_server();
    ASSERT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
    std::string s = read_file(w.dir() / "screen.out");
    std::vector<std::string> rows;
    for (std::size_t at = 0; at < s.size();) {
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
    std::string err;
    setenv("PKTDRV_DIR", w.dir().c_str(), 1);
    station_addr me = {0x02, 0, 0, 0, 0, 0xEE};
    auto station = open_segment(w.segment(), &me, err);
    ASSERT_TRUE(station) << err;
    const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    auto frame = [&](std::size_t n, uint8_t cmd, uint16_t len, uint32_t seq) {
        std::vector<uint8_t> f(n, 0x55);
        if (n >= FRAME_HEADER) {
            set_frame_dest(f.data(), broadcast);
            set_frame_src(f.data(), me.data());
            set_frame_type(f.data(), FRAME_TYPE);
            set_frame_cmd(f.data(), cmd);
            set_frame_seq(f.data(), seq);
            set_frame_len(f.data(), len);
        } else if (n >= 14) {
            std::memcpy(f.data(), broadcast, 6);
            std::memcpy(f.data() + 6, me.data(), 6);
            f[12] = 0x80;
            f[13] = 0x86;
        }
        return f;
    };
    std::vector<std::vector<uint8_t>> burst;
    for (std::size_t n : {1u, 6u, 13u, 14u, 15u, 20u}) burst.push_back(frame(n, 0, 0, 1));
    for (uint16_t len : {uint16_t{1494}, uint16_t{1600}, uint16_t{0xFFFF}, uint16_t{0x8000}}) {
        burst.push_back(frame(FRAME_MIN, 0, len, 1));  // len far beyond the frame
        burst.push_back(frame(FRAME_MAX, 1, len, 2));
    }
    for (int cmd = 8; cmd < 256; cmd += 7) burst.push_back(frame(FRAME_MIN, cmd, 10, 3));
    for (uint8_t cmd : {QUERY, CANCEL, SCREEN_REQUEST}) {
        burst.push_back(frame(FRAME_HEADER, cmd, 0, 4));        // no room for a name
        burst.push_back(frame(FRAME_MAX, cmd, 0xFFFF, 4));  // a name without its zero byte
    }
    for (int round = 0; round < 20; ++round) {
        for (const auto& f : burst) {
            if (!station->send(f.data(), f.size(), err)) ADD_FAILURE() << err;
        }
    }
    ASSERT_TRUE(w.server.running()) << server_log();
    ASSERT_EQ(w.lanctl_run({"--timeout", "2", "screen"}, "screen"), 0) << "no answer after the burst";
    fs::path file = job("after", 50 * 1024, 41);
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
