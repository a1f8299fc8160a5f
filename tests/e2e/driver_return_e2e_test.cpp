// A driver killed in the middle of a job and a new one started at the same vector, with
// the real programs on a virtual segment: the server's own driver, and lanctl's.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"

using namespace e2e;

namespace {

// Kills a packet driver with SIGKILL while a print job is under way, once on the server's side and
// once on lanctl's, and checks what becomes of the job. Both tests start the drivers and the
// server first, then lanctl as a background process, and kill only after output has reached the
// printer file. The processes meet in the world's directory, whose sockets and stderr logs tell
// the tests when to go on; the verdict comes from lanctl's exit status and a byte comparison.
constexpr std::size_t JOB_BYTES = 4 * 1024 * 1024;

// Gives 0 for a file that does not exist yet, so polling can begin before the printer file is
// created.
std::size_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

bool says(const fs::path& log, const std::string& text) {
    return read_file(log).find(text) != std::string::npos;
}

TEST(DriverReturnE2e, TheServerRegistersAgainAndTheJobFinishesWhole) {
    world w("drv-return");
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    fs::path file = w.job("job", JOB_BYTES, 71);
    process client(w.lanctl({"--address", "02:00:00:00:00:a1", "--timeout", "20", "print", "--port",
                             "1", file.string()}),
                   w.options("lanctl"));
    // 65536 of 4194304 bytes is a 64th of the job, which puts the kill in the middle of it.
    ASSERT_TRUE(wait_until([&] { return size_of(w.out("lpt1")) > 64 * 1024; }))
        << read_file(w.dir() / "lanctl.err");

    w.driver.signal(SIGKILL);
    w.driver.wait();
    fs::path log = w.dir() / "server.err";
    EXPECT_TRUE(wait_until([&] { return says(log, "Packet driver at 0x60 gone"); }, 2s))
        << read_file(log);
    // Waiting for a driver is sleeping: the tick source wakes it, nothing more.
    long before = cpu_ticks(w.server.pid());
    std::this_thread::sleep_for(1s);
    // With 100 ticks a second the limit is 25, a quarter of one processor over the second slept.
    EXPECT_LT(cpu_ticks(w.server.pid()) - before, sysconf(_SC_CLK_TCK) / 4)
        << "the server keeps a processor busy while its driver is away";
    // Also shows that the line awaited below can only come from the restart, since the log is
    // appended to.
    EXPECT_FALSE(says(log, "Packet driver back"));

    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    EXPECT_TRUE(wait_until([&] { return says(log, "Packet driver back, handle "); }, 3s))
        << read_file(log);
    EXPECT_EQ(client.wait(30s), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(arrives(w.out("lpt1"), JOB_BYTES));
    EXPECT_TRUE(read_file(w.out("lpt1")) == read_file(file)) << "the job differs";
}

// lanctl behind a driver of its own (0x61 on the same segment), which is killed mid-job;
// a new one comes or not.
class LanctlDriverReturn : public ::testing::TestWithParam<bool> {
  protected:
    // Watching running() as well ends the wait at once when the driver dies during start-up,
    // instead of after the full patience.
    bool start_client_driver() {
        client_driver =
            process({pktdrv_bin(), "--foreground", "--segment", w.segment(), "--vector", "0x61"},
                    w.options("pktdrv61"));
        return wait_until(
                   [&] { return fs::exists(w.dir() / "0x61") || !client_driver.running(); }) &&
               client_driver.running();
    }
    // Declared before client_driver and so destroyed after it: the driver is dead before its
    // directory is removed.
    world w{"drv-cli"};
    process client_driver;
};

TEST_P(LanctlDriverReturn, AttachesToTheNewDriverOrEndsWithItsAttachmentStatus) {
    bool new_driver = GetParam();
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(start_client_driver()) << read_file(w.dir() / "pktdrv61.err");
    // start_server probes readiness through lanctl with these options too, so the driver at 0x61
    // has to run before the server is started.
    w.attach = {"--vector", "0x61"};
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "hp"}))
        << read_file(w.dir() / "server.err");
    fs::path file = w.job("job", JOB_BYTES, 72);
    process client(w.lanctl({"--timeout", "20", "print", "--port", "1", file.string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] { return size_of(w.out("lpt1")) > 64 * 1024; }))
        << read_file(w.dir() / "lanctl.err");

    client_driver.signal(SIGKILL);
    client_driver.wait();
    fs::path log = w.dir() / "lanctl.err";
    if (new_driver) {
        ASSERT_TRUE(start_client_driver()) << read_file(w.dir() / "pktdrv61.err");
        EXPECT_EQ(client.wait(30s), 0) << read_file(log);
        ASSERT_TRUE(arrives(w.out("lpt1"), JOB_BYTES));
        EXPECT_TRUE(read_file(w.out("lpt1")) == read_file(file)) << "the job differs";
    } else {
        // The 30 s exceed lanctl's own --timeout of 20, so lanctl can end by itself; an overrun
        // would give -1 here.
        EXPECT_EQ(client.wait(30s), 4) << read_file(log);
        EXPECT_TRUE(says(log, "the packet driver at 0x61 went away")) << read_file(log);
    }
}

INSTANTIATE_TEST_SUITE_P(NewDriver, LanctlDriverReturn, ::testing::Bool());

}  // namespace
