// The job log read back: the columns the server has always written, a log with a header
// in another order and ISO 8601 times, and what is skipped.
#include "server/job_history.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

// Feeds CSV text to the job log's reader and checks the records that come out. Two tests read good
// lines, one with the fixed column order and one led by a header; a third feeds lines that must
// yield no record, and the last loads a file into the shared history. The fixture pins the time
// zone, because times without a zone are read as local time. It also clears the history on both
// sides of a test, since that outlives a single test.
class history_test : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "TVL-02", 1);  // two hours east of UTC, no summer time
        tzset();
        history_reset();
    }
    void TearDown() override {
        unsetenv("TZ");
        tzset();
        history_reset();
    }
};

TEST_F(history_test, TheServersOwnColumns) {
    // Without a header the order is port, station, address, name, bytes, start, end, result,
    // retries. The quoted name in the second line holds a comma and doubled quotes; if that comma
    // split the field, bytes would not come out as 7.
    auto r = history_parse(
        "lpt2,alpha,02:00:00:00:00:a1,lpt2 from alpha (02:00:00:00:00:a1),54321,"
        "2025-12-25 20:00:00,2025-12-25 20:00:07,printed,2\n"
        "lpt1,02:00:00:00:00:c9,02:00:00:00:00:c9,\"lpt1 from 02:00:00:00:00:c9, \"\"x\"\"\",7,"
        "2025-12-25 20:01:00,2025-12-25 20:01:01,cancelled,0\n");
    ASSERT_EQ(r.size(), 2u);
    // Ports count from zero, so lpt2 is 1.
    EXPECT_EQ(r[0].port, 1);
    EXPECT_EQ(r[0].station, "alpha");
    EXPECT_EQ(r[0].address[5], 0xa1);
    EXPECT_EQ(r[0].bytes, 54321u);
    EXPECT_EQ(r[0].start, 1766685600);  // 18:00 UTC
    EXPECT_EQ(r[0].end, 1766685607);
    EXPECT_EQ(r[0].outcome, "printed");
    EXPECT_EQ(r[0].retries, 2u);
    EXPECT_EQ(r[1].station, "") << "the address in the station column is no name";
    EXPECT_EQ(r[1].outcome, "cancelled");
    EXPECT_EQ(r[1].bytes, 7u);
}

TEST_F(history_test, AHeaderNamesTheColumnsAndIsoTimesCarryTheirZone) {
    auto r = history_parse(
        "port,address,station,bytes,started,ended,outcome,reason,retries,pages,id\n"
        "lpt3,02:00:00:00:00:b2,bravo,900,2025-12-25T18:00:00Z,2025-12-25T19:30:00+01:30,"
        "failed,\"connection refused, 5 tries; kept as /var/lib/t/lpt3-0000000009.failed\",5,3,"
        "4711\n"
        "lpt3,02:00:00:00:00:b2,bravo,900,2025-12-25T18:00:00.250-0100,,interrupted,restart,0,,\n");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].port, 2);
    EXPECT_EQ(r[0].start, 1766685600);
    // 19:30 at +01:30 is 18:00 UTC, the same instant as the start.
    EXPECT_EQ(r[0].end, 1766685600);
    EXPECT_EQ(r[0].outcome, "failed");
    EXPECT_EQ(r[0].reason, "connection refused, 5 tries; kept as /var/lib/t/lpt3-0000000009.failed");
    // No column carries the spool path: it is taken from the reason, after "kept as".
    EXPECT_EQ(r[0].spool, "/var/lib/t/lpt3-0000000009.failed");
    EXPECT_EQ(r[0].retries, 5u);
    EXPECT_EQ(r[0].pages, 3u);
    EXPECT_EQ(r[0].id, 4711u);
    // 18:00 at -0100 is 19:00 UTC, hence the extra 3600 seconds; the quarter second is dropped.
    EXPECT_EQ(r[1].start, 1766685600 + 3600);
    EXPECT_EQ(r[1].end, 0) << "no end";
    EXPECT_EQ(r[1].outcome, "interrupted");
    EXPECT_FALSE(r[1].pages);
    EXPECT_EQ(r[1].spool, "") << "nothing kept";
}

TEST_F(history_test, LinesThatCannotBeReadAreSkipped) {
    // Apart from the bare newline, each line has one fault: an unknown port, a five-byte address,
    // negative bytes, month 13, a one-digit zone, an unknown result, or no newline at its end.
    const char* bad[] = {
        "lpt4,a,02:00:00:00:00:a1,n,1,2025-12-25 20:00:00,2025-12-25 20:00:01,printed,0\n",
        "lpt1,a,02:00:00:00:00,n,1,2025-12-25 20:00:00,2025-12-25 20:00:01,printed,0\n",
        "lpt1,a,02:00:00:00:00:a1,n,-1,2025-12-25 20:00:00,2025-12-25 20:00:01,printed,0\n",
        "lpt1,a,02:00:00:00:00:a1,n,1,2025-13-25 20:00:00,2025-12-25 20:00:01,printed,0\n",
        "lpt1,a,02:00:00:00:00:a1,n,1,2025-12-25T20:00:00+2,2025-12-25 20:00:01,printed,0\n",
        "lpt1,a,02:00:00:00:00:a1,n,1,2025-12-25 20:00:00,2025-12-25 20:00:01,exploded,0\n",
        "lpt1,a,02:00:00:00:00:a1,n,1,2025-12-25 20:00:00,2025-12-25 20:00:01,printed,0",  // no end
        "\n",
    };
    for (const char* line : bad) {
        SCOPED_TRACE(line);
        EXPECT_TRUE(history_parse(line).empty());
    }
}

TEST_F(history_test, LoadKeepsTheNewestAndIdsGoOnAboveThem) {
    std::filesystem::path log = std::filesystem::temp_directory_path() /
                                ("history-" + std::to_string(getpid()) + ".csv");
    {
        // The inner block closes the stream, so the whole file is written out before it is loaded.
        std::ofstream f(log);
        f << "port,station,address,bytes,start,end,result,retries,id\n";
        for (int i = 1; i <= static_cast<int>(HISTORY_MAX) + 20; ++i)
            f << "lpt1,alpha,02:00:00:00:00:a1," << i << ",2025-12-25 20:00:00,"
              << "2025-12-25 20:00:01,printed,0," << i * 2 << "\n";
    }
    ASSERT_EQ(history_load(log), "");
    std::filesystem::remove(log);
    ASSERT_EQ(history().size(), HISTORY_MAX);
    EXPECT_EQ(history().back().bytes, HISTORY_MAX + 20);
    EXPECT_EQ(history().front().bytes, 21u);
    // The file's ids are twice the line number, so the next id must come from the highest one read
    // and not from a count of records.
    EXPECT_EQ(history_take_id(), (HISTORY_MAX + 20) * 2 + 1);
    EXPECT_EQ(history_load(log), "") << "no log yet is no error";
}

}  // namespace
