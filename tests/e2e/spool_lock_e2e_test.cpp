// One server per spool: a second server on a spool that a running server holds refuses
// to start, with one line naming the directory and the holder; once the holder is gone
// (even by SIGKILL) the next server takes the spool over.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>

#include "e2e_support.h"

using namespace e2e;

namespace {

TEST(SpoolLockE2e, ASecondServerOnTheSameSpoolRefusesToStart) {
    // Two segments with a driver each, as two interfaces would be: only the spool is shared.
    world first("lock-first"), second("lock-second");
    fs::path spool = first.dir() / "shared-spool";
    std::vector<std::string> args = {"--spool", spool.string(), "--lpt2", "none",
                                     "--lpt3",  "none",         "hp"};
    auto with_printer = [&](const world& w) {
        std::vector<std::string> a = {"--lpt1", w.out("lpt1").string()};
        a.insert(a.end(), args.begin(), args.end());
        return a;
    };
    ASSERT_TRUE(first.start_driver()) << read_file(first.dir() / "pktdrv.err");
    ASSERT_TRUE(second.start_driver()) << read_file(second.dir() / "pktdrv.err");
    ASSERT_TRUE(first.start_server(with_printer(first))) << read_file(first.dir() / "server.err");

    std::vector<std::string> again{server_bin(), "--headless"};
    for (const std::string& a : with_printer(second)) again.push_back(a);
    process refused(again, second.options("server"));
    EXPECT_EQ(refused.wait(), 3);
    std::string said = read_file(second.dir() / "server.err");
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_NE(said.find("spool " + spool.string() + " is in use by another server (process " +
                        std::to_string(first.server.pid()) + ")"),
              std::string::npos)
        << said;

    // The kernel lets go of the lock with its holder; the lock file left behind holds nothing.
    first.server.signal(SIGKILL);
    EXPECT_EQ(first.server.wait(), 128 + SIGKILL);
    ASSERT_TRUE(second.start_server(with_printer(second)))
        << read_file(second.dir() / "server.err");
    second.server.signal(SIGTERM);
    EXPECT_EQ(second.server.wait(), 0);
    for (world* w : {&first, &second}) {
        w->driver.signal(SIGTERM);
        w->driver.wait();
    }
}

}  // namespace
