// The spool on a full disk: the server says so, holds the station back instead of
// acknowledging what it cannot keep, and goes on when there is room again; the job
// arrives whole. The disk is a small tmpfs in a mount namespace of this test's own.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "e2e_support.h"

using namespace e2e;

namespace {

TEST(SpoolE2e, FullDiskHoldsTheStationAndLosesNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs in a mount namespace of its own";
    // This test process alone (and its children) sees the small disk.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
    }
    world w("spool-full");
    fs::path spool = w.dir() / "spool";
    fs::create_directory(spool);
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << std::strerror(errno);
    // All but two pages of the disk taken: the job's file gets its header and a few frames,
    // and the printer takes too little of them for the spool to give anything back.
    write_file(spool / "filler", std::string(1016 * 1024, 'f'));
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--spool", spool.string(), "--lpt1", w.out("lpt1").string(),
                                "--lpt2", "none", "--lpt3", "none", "hp"}))
        << read_file(w.dir() / "server.err");
    std::string data = random_bytes(400 * 1024, 21);
    write_file(w.dir() / "job", data);
    process client(w.lanctl({"--address", "02:00:00:00:00:a1", "--wait", "60", "print", "--port",
                             "1", (w.dir() / "job").string()}),
                   w.options("lanctl"));
    ASSERT_TRUE(wait_until([&] {
        return read_file(w.dir() / "server.err").find("waits: the spool is full") !=
               std::string::npos;
    })) << read_file(w.dir() / "server.err");
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(client.running()) << "held back, not failed";
    EXPECT_LT(fs::file_size(w.out("lpt1")), data.size());
    fs::remove(spool / "filler");
    EXPECT_EQ(client.wait(30s), 0) << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(arrives(w.out("lpt1"), data.size()));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(read_file(w.out("lpt1")) == data) << fs::file_size(w.out("lpt1"));
    EXPECT_NE(read_file(w.dir() / "server.err").find("the spool takes data again"),
              std::string::npos);
    w.server.signal(SIGTERM);
    EXPECT_EQ(w.server.wait(), 0);
    w.driver.signal(SIGTERM);
    w.driver.wait();
    umount2(spool.c_str(), MNT_DETACH);
}

// A job six times the size of the spool's disk streams through it: the spool gives back
// what the printer has taken, so the station is never held back for room and the job
// arrives whole.
TEST(SpoolE2e, AJobLargerThanTheSpoolStreamsThroughIt) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: a tmpfs in a mount namespace of its own";
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        GTEST_SKIP() << "cannot make a mount namespace: " << std::strerror(errno);
    }
    world w(test_tag("ss-"));
    fs::path spool = w.dir() / "spool";
    fs::create_directory(spool);
    ASSERT_EQ(mount("tmpfs", spool.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0)
        << std::strerror(errno);
    ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    ASSERT_TRUE(w.start_server({"--spool", spool.string(), "--lpt1", w.out("lpt1").string(),
                                "--lpt2", "none", "--lpt3", "none", "hp"}))
        << read_file(w.dir() / "server.err");
    std::string data = random_bytes(6 * 1024 * 1024, 51);
    write_file(w.dir() / "job", data);
    EXPECT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                            (w.dir() / "job").string()},
                           "lanctl", 120s),
              0)
        << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(arrives(w.out("lpt1"), data.size())) << read_file(w.dir() / "server.err");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(read_file(w.out("lpt1")) == data) << fs::file_size(w.out("lpt1"));
    EXPECT_EQ(read_file(w.dir() / "server.err").find("the spool is full"), std::string::npos)
        << read_file(w.dir() / "server.err");
    w.server.signal(SIGTERM);
    w.server.wait();
    w.driver.signal(SIGTERM);
    w.driver.wait();
    umount2(spool.c_str(), MNT_DETACH);
}

// A job printed to a printer nobody reads, so that every byte stays in the spool, and
// the server ended by `sig`: the one job file it left, or an empty path (with a failure).
fs::path spool_one_job(world& w, const std::string& data, const char* station, int sig) {
    fs::path fifo = w.dir() / "nobody-reads";
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
    EXPECT_TRUE(w.start_server({"--buffers", "900", "--lpt1", fifo.string(), "--lpt2", "none",
                                "--lpt3", "none", "hp"}))
        << read_file(w.dir() / "server.err");
    write_file(w.dir() / "job", data);
    EXPECT_EQ(w.lanctl_run({"--address", station, "print", "--port", "1", (w.dir() / "job").string()},
                           "lanctl", 30s),
              0)
        << read_file(w.dir() / "lanctl.err");
    w.server.signal(sig);
    w.server.wait();
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(w.dir() / "spool"))
        if (e.path().extension() == ".job") files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return files.size() == 1 ? files[0] : fs::path{};
}

// A server stopped with a job unfinished leaves its file ending where its records do:
// nothing of what it grew ahead.
TEST(SpoolE2e, AStoppedServerLeavesNoZeroesBehindTheRecords) {
    world w(test_tag("sz-"));
    fs::path job = spool_one_job(w, random_bytes(300 * 1024, 43), "02:00:00:00:00:a3", SIGTERM);
    ASSERT_FALSE(job.empty());
    std::string file = read_file(job);
    std::size_t at = 64, data = 0;
    while (at + 16 <= file.size() && file.compare(at, 4, "TVR1") == 0) {
        std::size_t len = static_cast<uint8_t>(file[at + 8]) | static_cast<uint8_t>(file[at + 9]) << 8;
        at += 16 + len;
        data += len;
    }
    EXPECT_EQ(data, 300u * 1024);
    EXPECT_EQ(at, file.size()) << "the file goes on past its records";
}

// A record of a job's spool file damaged while the server was down (a bit flipped on
// disk): the next run says what it lost, steps over that record and prints the rest.
TEST(SpoolE2e, ADamagedRecordIsSkippedAndTheRestPrints) {
    world w(test_tag("sd-"));
    std::string data = random_bytes(420 * 1024, 41);
    fs::path job = spool_one_job(w, data, "02:00:00:00:00:a1", SIGKILL);
    ASSERT_FALSE(job.empty());
    std::string file = read_file(job);
    // The records' data offsets and lengths, from the file's own layout.
    struct rec {
        std::size_t file_at, data_at, len;
    };
    std::vector<rec> recs;
    // The killed server left the file grown ahead: the records end where zeroes begin.
    for (std::size_t at = 64, d = 0; at + 16 <= file.size() && file.compare(at, 4, "TVR1") == 0;) {
        std::size_t len = static_cast<uint8_t>(file[at + 8]) | static_cast<uint8_t>(file[at + 9]) << 8;
        recs.push_back({at, d, len});
        at += 16 + len;
        d += len;
    }
    ASSERT_GT(recs.size(), 10u);
    const rec& last = recs.back();
    EXPECT_EQ(file.find_first_not_of('\0', last.file_at + 16 + last.len), std::string::npos)
        << "behind the records, only zeroes";
    const rec& bad = recs[recs.size() / 2];
    ASSERT_GT(bad.len, 0u);
    file[bad.file_at + 16 + bad.len / 2] ^= 0x01;
    write_file(job, file);
    std::string expected = data.substr(0, bad.data_at) + data.substr(bad.data_at + bad.len);

    fs::rename(w.dir() / "server.err", w.dir() / "first-server.err");
    ASSERT_TRUE(w.start_server({"--lpt1", w.out("lpt1").string(), "--lpt2", "none", "--lpt3",
                                "none", "hp"}))
        << read_file(w.dir() / "server.err");
    ASSERT_TRUE(arrives(w.out("lpt1"), expected.size())) << read_file(w.dir() / "server.err");
    std::this_thread::sleep_for(300ms);
    std::string got = read_file(w.out("lpt1"));
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
    EXPECT_NE(read_file(w.dir() / "server.err")
                  .find(": 1 damaged record skipped, " + std::to_string(bad.len) +
                        " bytes of the job lost"),
              std::string::npos)
        << read_file(w.dir() / "server.err");
}

}  // namespace
