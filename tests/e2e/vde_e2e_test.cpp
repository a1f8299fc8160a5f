// pktdrv --vde against a real vde_switch (Debian vde2) that the test starts in its own
// directory, stops and starts again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "e2e_support.h"
#include "vde_switch.h"

using namespace e2e;

namespace {

// Runs the driver against a live vde_switch. The first test prints a job, queries a printer, then
// stops and restarts the switch and prints again through the driver process that was already
// running. The second starts the driver on a directory with no switch and expects it to exit with
// an error. Both read the driver's error output, polling it where the message arrives while the
// driver runs.
bool log_has(const world& w, const std::string& text) {
    return wait_until(
        [&] { return read_file(w.dir() / "pktdrv.err").find(text) != std::string::npos; });
}

bool prints(const world& w, const std::string& port, const fs::path& job, const fs::path& out) {
    int st = w.lanctl_run({"print", "--port", port, job.string()}, "lanctl");
    EXPECT_EQ(st, 0) << read_file(w.dir() / "lanctl.err");
    // A failed lanctl returns at once without waiting. The whole output file is compared, so each
    // job below goes to a port of its own.
    return st == 0 && wait_until([&] { return read_file(out) == read_file(job); });
}

TEST(VdeSwitch, PrintsQueriesAndRejoinsARestartedSwitch) {
    if (VDE_UNDER_SANITIZER) GTEST_SKIP() << SANITIZER_REASON;
    if (access(VDE_SWITCH, X_OK) != 0) GTEST_SKIP() << "no vde_switch (Debian package vde2)";
    world w("vde");
    fs::path sw_dir = w.dir() / ("switch-" + std::to_string(getpid()));
    // Declared after w and so destroyed first: a failed ASSERT still stops the switch before w
    // goes.
    vde_switch sw(sw_dir, w.dir() / "switch.pid");
    ASSERT_TRUE(sw.start()) << "vde_switch did not start";
    w.attach = {"--vde", sw_dir.string()};
    ASSERT_TRUE(w.start_driver({"--vde", sw_dir.string()})) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server(
        {"--lpt1", w.out("lpt1").string(), "--lpt2", w.out("lpt2").string(), "hp", "nec"}))
        << read_file(w.dir() / "server.err");

    fs::path job1 = w.dir() / "job1", job2 = w.dir() / "job2";
    write_file(job1, random_bytes(200 * 1024, 21));
    write_file(job2, random_bytes(150 * 1024, 22));
    EXPECT_TRUE(prints(w, "1", job1, w.out("lpt1"))) << "the first job differs";
    EXPECT_EQ(w.lanctl_run({"query", "NEC"}, "query"), 0) << read_file(w.dir() / "query.err");
    EXPECT_NE(read_file(w.dir() / "query.out").find("NEC is on lpt2"), std::string::npos)
        << read_file(w.dir() / "query.out");

    sw.stop();
    // The loss must be logged before the switch returns, so that the rejoin below follows a
    // noticed disconnect.
    EXPECT_TRUE(log_has(w, "went away")) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(sw.start()) << "vde_switch did not start again";
    EXPECT_TRUE(log_has(w, "joined the switch at " + sw_dir.string() + " again"))
        << read_file(w.dir() / "pktdrv.err");
    EXPECT_TRUE(w.driver.running()) << "the driver rejoins without a restart";
    EXPECT_TRUE(prints(w, "2", job2, w.out("lpt2"))) << "the job after the restart differs";

    w.server.signal(SIGTERM);
    w.server.wait();
    w.driver.signal(SIGTERM);
    EXPECT_EQ(w.driver.wait(), 0);
}

TEST(VdeSwitch, NoSwitchIsAClearError) {
    if (VDE_UNDER_SANITIZER) GTEST_SKIP() << SANITIZER_REASON;
    world w("vde-none");
    std::vector<std::string> args{pktdrv_bin(), "--foreground", "--vde",
                                  (w.dir() / "nothing").string()};
    // Run to its end here, since the exit status is itself checked.
    EXPECT_EQ(run(args, w.options("pktdrv")), 1);
    EXPECT_NE(read_file(w.dir() / "pktdrv.err").find("vde_open"), std::string::npos)
        << read_file(w.dir() / "pktdrv.err");
}

}  // namespace
