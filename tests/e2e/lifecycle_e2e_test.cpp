// The server program's ways in and out: no driver, a refused registration, the stop on
// SIGTERM, SIGINT and SIGHUP (the registration is given back), and its command line.
#include <gtest/gtest.h>
#include <signal.h>

#include "e2e_support.h"

using namespace e2e;

namespace {

TEST(LifecycleE2e, WithoutADriverSaysSoAndEndsWith1) {
    world w(test_tag());
    EXPECT_EQ(run({server_bin(), "--headless", "hp"}, w.options("server")), 1);
    EXPECT_EQ(read_file(w.dir() / "server.out"),
              "No network driver available.\nLoad with lanwake.\n");
}

TEST(LifecycleE2e, SecondServerIsRefusedWith2AndSaysWhy) {
    world w(test_tag());
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", "none", "hp"})) << read_file(w.dir() / "server.err");
    // A spool of its own: on the first one's it would stop there (status 3), before the driver.
    EXPECT_EQ(run({server_bin(), "--headless", "--lpt1", "none", "--spool",
                   (w.dir() / "second-spool").string(), "nec"},
                  w.options("second")),
              2);
    EXPECT_NE(read_file(w.dir() / "second.err").find("Error : type_inuse"), std::string::npos)
        << read_file(w.dir() / "second.err");
    EXPECT_TRUE(w.server.running()) << "the first server went away";
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 0);
}

class StopSignal : public ::testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsInOrderAndGivesTheRegistrationBack) {
    world w("signal" + std::to_string(GetParam()));
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--lpt1", "none", "hp"})) << read_file(w.dir() / "server.err");
    w.server.signal(GetParam());
    EXPECT_EQ(w.server.wait(), 0) << "the stop's exit status";
    // The type is free again: another server registers at once.
    ASSERT_TRUE(w.start_server({"--lpt1", "none", "nec"})) << read_file(w.dir() / "server.err");
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 0);
    w.driver.signal(SIGTERM);
    w.driver.wait();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

TEST(LifecycleE2e, CommandLine) {
    world w(test_tag());
    struct {
        std::vector<std::string> args;
        int status;
        const char* says;  // on stdout for --help, else on stderr
    } cases[] = {
        {{"--help"}, 0, "usage: server"},
        {{"--buffers", "2"}, 3, "--buffers needs a number from 3 to 999"},
        {{"--buffers", "1000"}, 3, "--buffers"},
        {{"--buffers", "12x"}, 3, "--buffers"},
        {{"--lpt2"}, 3, "--lpt2 needs a device"},
        {{"--lpt1", w.dir().string() + "/no/such/dir/file"}, 3, "--lpt1: "},
        {{"--colour"}, 3, "unknown option --colour"},
        {{"a", "b", "c", "d"}, 3, "at most three printer names"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{server_bin()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::error_code ec;
        fs::remove(w.dir() / "cli.out", ec);
        fs::remove(w.dir() / "cli.err", ec);
        EXPECT_EQ(run(args, w.options("cli")), c.status) << c.args[0];
        std::string said = read_file(w.dir() / (c.status == 0 ? "cli.out" : "cli.err"));
        EXPECT_NE(said.find(c.says), std::string::npos) << c.args[0] << ": " << said;
    }
}

}  // namespace
