// Print jobs between the port table and a printer: one station's frames are one job, a
// second station's job waits for the first, a cancel ends a job whether it prints or
// not, and a spool that cannot take a frame holds it back. Each job's end is one line
// of the CSV job log.
#include "server/jobs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core_fixture.h"
#include "printers/printer.h"
#include "server/job_history.h"
#include "spool/spool.h"

namespace fs = std::filesystem;

namespace {

// A byte stream that takes everything at once; with `pages`, it counts them as a
// rendering printer would.
class recorder final : public byte_printer {
  public:
    // Only a reference to the string is kept, so the string must outlive the installed printer.
    explicit recorder(std::string& out, std::optional<uint64_t> pages = std::nullopt)
        : out_(out), pages_(pages) {}
    // Reporting all n bytes as taken means that no rest is ever left to offer again. The text of
    // successive jobs runs together in the one string.
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        out_.append(reinterpret_cast<const char*>(p), n);
        taken = n;
        return printer_io::ok;
    }
    // This is the fixed number from the constructor, whatever was written; without one, the
    // printer reports no count at all.
    std::optional<uint64_t> job_pages() const override { return pages_; }

  private:
    std::string& out_;
    std::optional<uint64_t> pages_;
};

class jobs : public core_fixture {
  protected:
    fs::path dir;
    std::string printed;

    void SetUp() override {
        // The counter separates the tests of one process and the process id separates parallel
        // runs, so no test finds another's spool or log.
        static int n = 0;
        dir = fs::temp_directory_path() /
              ("tarvelin-jobs-" + std::to_string(getpid()) + "-" + std::to_string(++n));
        fs::create_directories(dir);
        start(30);
        printer_install(0, std::make_unique<recorder>(printed));
        std::string err;
        ASSERT_TRUE(jobs_open((dir / "spool").string(), (dir / "jobs.csv").string(), err)) << err;
    }

    // The jobs are closed before their directory goes, and the recorder is removed while the
    // string it writes to still exists.
    void TearDown() override {
        jobs_close();
        printer_install(0, nullptr);
        fs::remove_all(dir);
        core_fixture::TearDown();
    }

    // False means the frame was not kept. The length is cast to 16 bits, so test data must stay
    // below 65536 bytes.
    bool accept(const station& s, uint32_t seq, const std::string& data) {
        return jobs_accept(0, s.data(), seq, reinterpret_cast<const uint8_t*>(data.data()),
                           static_cast<uint16_t>(data.size()));
    }

    // What the main loop does with the head frame: feed it, and the printer takes it.
    bool feed(const std::string& data) {
        // A refusal leaves the printer untouched. jobs_feed is not given the bytes, so the caller
        // has to repeat the text it accepted earlier, in the same order.
        if (!jobs_feed(0)) return false;
        printer_take(0, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        printer_flush();
        return true;
    }

    // Counts the spool files of lpt1 only.
    std::size_t spooled() { return spool_list((dir / "spool").string(), 0).size(); }

    // The job log, each line split at its commas.
    std::vector<std::vector<std::string>> logged() {
        // This is a plain split that knows nothing of quotes, so a comma inside a quoted field
        // would shift the later ones. A missing log gives no lines.
        std::ifstream in(dir / "jobs.csv");
        std::vector<std::vector<std::string>> lines;
        std::string header;
        if (!std::getline(in, header)) return lines;
        EXPECT_EQ(header, "port,station,address,name,bytes,start,end,result,retries,reason,id,pages")
            << "the log starts with its column names";
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> fields;
            std::stringstream s(line);
            // getline yields no field after a final comma, so a line whose last column, pages, is
            // empty comes back with 11 fields although the header names 12.
            for (std::string f; std::getline(s, f, ',');) fields.push_back(f);
            lines.push_back(fields);
        }
        return lines;
    }
};

TEST_F(jobs, OneStationsFramesAreOneJobLoggedWhenItsReservationEnds) {
    ASSERT_TRUE(accept(STATION_A, 1, "hello "));
    ASSERT_TRUE(accept(STATION_A, 2, "world"));
    EXPECT_EQ(spooled(), 1u) << "one spool file for the job";
    ASSERT_TRUE(feed("hello "));
    EXPECT_TRUE(printer_job_open(0));
    ASSERT_TRUE(feed("world"));
    jobs_pass();  // nobody holds lpt1: the job is over once fed
    EXPECT_EQ(printed, "hello world");
    EXPECT_FALSE(printer_job_open(0));
    EXPECT_EQ(spooled(), 0u) << "a printed job leaves no spool file";
    auto log = logged();
    ASSERT_EQ(log.size(), 1u);
    // Eleven and not twelve, because this recorder counts no pages and the empty last field is
    // lost in the split.
    ASSERT_EQ(log[0].size(), 11u);
    EXPECT_EQ(log[0][0], "lpt1");
    EXPECT_EQ(log[0][1], "star");
    // rfind with position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(log[0][3].rfind("lpt1 from star (", 0), 0u) << log[0][3];
    EXPECT_EQ(log[0][4], "11");
    EXPECT_EQ(log[0][7], "printed");
    EXPECT_EQ(log[0][8], "0");
    EXPECT_EQ(log[0][9], "") << "no reason for a printed job";
    // ISO 8601 with the zone: 2026-12-25T18:40:01+01:00.
    for (int field : {5, 6}) {
        const std::string& t = log[0][field];
        ASSERT_EQ(t.size(), 25u) << t;
        EXPECT_EQ(t[10], 'T') << t;
        EXPECT_TRUE(t[19] == '+' || t[19] == '-') << t;
        EXPECT_EQ(t[22], ':') << t;
    }
}

TEST_F(jobs, ASecondStationsJobWaitsForTheFirst) {
    ASSERT_TRUE(accept(STATION_A, 1, "one"));
    ASSERT_TRUE(accept(STATION_B, 7, "two"));
    EXPECT_EQ(spooled(), 2u);
    ASSERT_TRUE(feed("one"));
    // The refusal lasts until jobs_pass has ended star's job; only then does the same frame go
    // through.
    EXPECT_FALSE(jobs_feed(0)) << "laserjet's frame waits while star's job prints";
    jobs_pass();
    EXPECT_FALSE(printer_job_open(0));
    ASSERT_TRUE(feed("two"));
    jobs_pass();
    EXPECT_EQ(printed, "onetwo");
    auto log = logged();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][1], "star");
    EXPECT_EQ(log[1][1], "laserjet");
    EXPECT_EQ(log[1][7], "printed");
}

TEST_F(jobs, ACancelEndsAJobWhetherItPrintsOrWaits) {
    struct when {
        const char* what;
        bool begun;
    };
    for (const when w : {when{"waiting", false}, when{"printing", true}}) {
        SCOPED_TRACE(w.what);
        printed.clear();
        ASSERT_TRUE(accept(STATION_A, 1, "abc"));
        if (w.begun) {
            ASSERT_TRUE(feed("abc"));
        }
        // The cancel takes effect at once: the spool file is gone and the log line written without
        // a jobs_pass in between.
        EXPECT_TRUE(jobs_cancel(0, STATION_A.data(), cancel_origin::station));
        EXPECT_FALSE(printer_job_open(0));
        EXPECT_EQ(spooled(), 0u);
        auto log = logged();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back()[7], "cancelled");
        if (!w.begun) {
            // The frame outlives its job, so feeding must still succeed, or it would block the
            // head of the queue.
            EXPECT_TRUE(jobs_feed(0)) << "the cancelled job's frame passes";
            EXPECT_FALSE(printer_job_open(0)) << "and begins nothing";
        }
    }
    // One line for each cancel; feeding the cancelled job's frame added none.
    EXPECT_EQ(logged().size(), 2u);
}

TEST_F(jobs, ASpoolThatCannotTakeAFrameHoldsItBack) {
    // The directory is taken away while the jobs are open, so the failure comes with the first
    // frame and not at opening.
    fs::remove_all(dir / "spool");
    EXPECT_FALSE(accept(STATION_A, 1, "lost?")) << "no ACK for what is kept nowhere";
    fs::create_directories(dir / "spool");
    // The same sequence number is accepted now, as when a station repeats a frame that got no ACK.
    // The failed try must not have used it up.
    EXPECT_TRUE(accept(STATION_A, 1, "kept"));
    EXPECT_EQ(spooled(), 1u);
}

TEST_F(jobs, AnEmptyFrameWithoutAJobMakesNone) {
    // True although nothing is stored: an empty frame has no data to lose, so there is no reason
    // to hold it back.
    EXPECT_TRUE(accept(STATION_A, 1, ""));
    EXPECT_EQ(spooled(), 0u);
    EXPECT_TRUE(jobs_feed(0));
    EXPECT_FALSE(printer_job_open(0));
}

TEST(JobsOpen, ASpoolThatCannotBeMadeIsAnError) {
    std::string err;
    // No directory can be made under /proc, not even by root, so this fails whoever runs the
    // tests.
    EXPECT_FALSE(jobs_open("/proc/tarvelin-no-spool", "", err));
    EXPECT_EQ(err.rfind("spool: ", 0), 0u) << err;
    jobs_close();
}

}  // namespace

namespace {

TEST_F(jobs, AKeptJobIsPrintedAgainWholeAsANewJob) {
    // The kept file lies outside the spool directory that the fixture opened, and is built with
    // the spool's own calls.
    fs::path kept = dir / "kept";
    ASSERT_EQ(spool_prepare(kept.string()), "");
    spool_job sj;
    ASSERT_EQ(spool_create(kept.string(), 0, 77, STATION_A.data(), "star", sj), "");
    ASSERT_EQ(spool_append(sj, 1, reinterpret_cast<const uint8_t*>("kept "), 5), "");
    ASSERT_EQ(spool_append(sj, 2, reinterpret_cast<const uint8_t*>("job"), 3), "");
    // 5 + 3 = 8 bytes, so the mark stands at the end of the data. A reprint that went on from the
    // mark would print nothing.
    ASSERT_EQ(spool_mark(sj, 8), "") << "the printer had it all once";
    std::string path = sj.path;
    spool_close(sj);

    uint64_t id = 0;
    std::string err;
    ASSERT_TRUE(jobs_reprint(0, path, id, err)) << err;
    EXPECT_GT(id, 0u);
    uint64_t other = 0;
    EXPECT_FALSE(jobs_reprint(0, path, other, err)) << "a second one while the first is there";
    EXPECT_NE(err.find("lpt1 has a job"), std::string::npos) << err;
    // No frames are fed here: the passes alone move the job from its file to the printer. The
    // limit of 100 turns a job that never ends into a failed check and not a hang.
    for (int i = 0; i < 100 && logged().empty(); ++i) {
        jobs_pass();
        printer_flush();
    }
    EXPECT_EQ(printed, "kept job");
    auto log = logged();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0][1], "star");
    EXPECT_EQ(log[0][4], "8");
    EXPECT_EQ(log[0][7], "printed");
    EXPECT_FALSE(fs::exists(path)) << "printed again, the file goes";
    // With the file gone, the same path can no longer be reprinted.
    EXPECT_FALSE(jobs_reprint(0, path, other, err));
}

// The pages a printer counted go into the job's record and its log line; a log that an
// older server began gets the columns before the first line that has the pages, and
// another run reads both kinds of line back.
TEST_F(jobs, CountedPagesReachTheRecordAndTheLogThatAnOlderServerBegan) {
    // SetUp has already opened the log, so it is closed before the older one is put in its place.
    jobs_close();
    const std::string older =
        "port,station,address,name,bytes,start,end,result,retries,reason,id\n"
        "lpt2,beta,02:00:00:00:00:b2,lpt2 from beta (02:00:00:00:00:b2),40,"
        "2026-12-24T10:00:00+01:00,2026-12-24T10:00:05+01:00,printed,0,,41\n";
    {
        std::ofstream f(dir / "jobs.csv");
        f << older;
    }
    // Emptied so that the single record found after opening can only come from the file.
    history_reset();
    printer_install(0, std::make_unique<recorder>(printed, 3));
    std::string err;
    ASSERT_TRUE(jobs_open((dir / "spool").string(), (dir / "jobs.csv").string(), err)) << err;
    ASSERT_EQ(history().size(), 1u);
    // The older columns have no pages, which must read as unknown and not as zero.
    EXPECT_FALSE(history().back().pages.has_value());

    ASSERT_TRUE(accept(STATION_A, 1, "three\fpages\fhere\f"));
    ASSERT_TRUE(feed("three\fpages\fhere\f"));
    jobs_pass();
    ASSERT_EQ(history().size(), 2u);
    EXPECT_EQ(history().back().pages, std::optional<uint64_t>(3));

    std::ifstream in(dir / "jobs.csv");
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    ASSERT_EQ(text.rfind(older, 0), 0u) << "what was there stays as it was:\n" << text;
    std::string added = text.substr(older.size());
    // If there were no newline, npos + 1 would wrap to 0 and give an empty string, so the
    // comparison fails without an exception.
    std::string columns = added.substr(0, added.find('\n') + 1);
    EXPECT_EQ(columns, "port,station,address,name,bytes,start,end,result,retries,reason,id,pages\n");
    std::string line = added.substr(columns.size());
    EXPECT_EQ(line.rfind("lpt1,star,", 0), 0u) << line;
    EXPECT_EQ(line.substr(line.size() - 3), ",3\n") << line;

    jobs_close();
    history_reset();
    ASSERT_TRUE(jobs_open((dir / "spool").string(), (dir / "jobs.csv").string(), err)) << err;
    // The header in the middle of the file switches the columns for the lines after it and is no
    // record itself: two jobs, not three.
    ASSERT_EQ(history().size(), 2u);
    EXPECT_FALSE(history().front().pages.has_value());
    EXPECT_EQ(history().front().id, 41u);
    EXPECT_EQ(history().back().pages, std::optional<uint64_t>(3));
    std::ifstream again(dir / "jobs.csv");
    std::stringstream now;
    now << again.rdbuf();
    EXPECT_EQ(now.str(), text) << "a log in the columns of today gets no header again";
}

}  // namespace
