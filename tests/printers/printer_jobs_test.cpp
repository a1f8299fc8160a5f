// Jobs on a printer port with a backend that knows jobs: a job broken off is sent again
// whole from its spool file, a job taken up after a restart starts from the file's
// mark, a cancel reaches the backend, and bytes outside a job go nowhere.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "printers/backend.h"
#include "printers/printer.h"
#include "spool/spool.h"

namespace {

namespace fs = std::filesystem;

// A network printer of the test: one string per connection; it resets the first
// connection after `break_after` bytes.
class job_printer final : public printer_backend {
  public:
    bool registers() const override { return false; }
    bool jobs() const override { return true; }
    bool keeps_partial() const override { return partial; }
    printer_io open() override {
        if (!in_job) return printer_io::ok;
        connections.emplace_back();
        return printer_io::ok;
    }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = 0;
        if (!in_job || connections.empty()) return printer_io::off;
        std::string& c = connections.back();
        if (break_after > 0 && connections.size() == 1 && c.size() >= break_after) {
            broken = true;
            return printer_io::off;
        }
        taken = std::min<std::size_t>(n, 1000);
        if (break_after > 0 && connections.size() == 1)
            taken = std::min(taken, break_after - c.size());
        c.append(reinterpret_cast<const char*>(p), taken);
        return printer_io::ok;
    }
    void job_begin(const job_info& j) override {
        in_job = true;
        names.push_back(j.name);
    }
    void job_end() override { ended = true; }
    void job_cancel() override { cancelled = true; }
    job_state job_poll() override {
        if (broken) {
            broken = false;
            return job_state::broken;
        }
        return ended ? job_state::done : job_state::running;
    }

    bool partial = true;
    bool in_job = false;
    bool ended = false;
    bool broken = false;
    bool cancelled = false;
    std::size_t break_after = 0;
    std::vector<std::string> connections;
    std::vector<std::string> names;
};

std::vector<job_outcome> outcomes;

void record(int, const job_outcome& o) {
    outcomes.push_back(o);
}

class PrinterJobs : public ::testing::Test {
  protected:
    void SetUp() override {
        char t[] = "/tmp/tv-jobs-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        auto b = std::make_unique<job_printer>();
        fake = b.get();
        printer_install(0, std::move(b));
        printer_job_hook(record);
        outcomes.clear();
    }
    void TearDown() override {
        printer_install(0, nullptr);
        printer_job_hook(nullptr);
        spool_close(job.spool ? *job.spool : file);
        fs::remove_all(dir);
    }

    // The job's bytes in its spool file, as the server appends them before the ACK.
    void spool(const std::string& bytes) {
        const uint8_t owner[6] = {2, 0, 0, 0, 0, 1};
        ASSERT_EQ(spool_create(dir, 0, 1, owner, "alpha", file), "");
        for (std::size_t at = 0; at < bytes.size(); at += 1400) {
            std::size_t n = std::min<std::size_t>(1400, bytes.size() - at);
            ASSERT_EQ(spool_append(file, static_cast<uint32_t>(at),
                                   reinterpret_cast<const uint8_t*>(bytes.data() + at), n),
                      "");
        }
        job.spool = &file;
        job.name = "lpt1 from alpha (02:00:00:00:00:01)";
        job.user = "alpha";
    }

    // The pumps' part: every byte into the port's block, flushed as the loop would.
    void pump(const std::string& bytes) {
        std::size_t at = 0;
        for (int rounds = 0; at < bytes.size() && rounds < 100000; ++rounds) {
            at += printer_take(0, reinterpret_cast<const uint8_t*>(bytes.data() + at),
                               bytes.size() - at);
            printer_flush();
            // A printer off waits for its back-off: the test does not.
            if (printer_room(0) == 0) printer_bios_init(0);
        }
        ASSERT_EQ(at, bytes.size());
    }

    void finish() {
        printer_job_end(0);
        for (int i = 0; i < 1000 && outcomes.empty(); ++i) {
            printer_bios_init(0);
            printer_flush();
        }
        ASSERT_EQ(outcomes.size(), 1u);
    }

    std::string text(std::size_t n, char seed) {
        std::string s(n, ' ');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
        return s;
    }

    std::string dir;
    spool_job file;
    printer_job job;
    job_printer* fake = nullptr;
};

TEST_F(PrinterJobs, BrokenJobIsSentAgainWholeFromItsFile) {
    std::string data = text(50000, 'a');
    spool(data);
    fake->break_after = 12000;
    ASSERT_TRUE(printer_job_begin(0, job));
    EXPECT_FALSE(printer_job_begin(0, job)) << "one job at a time";
    pump(data);
    finish();
    ASSERT_EQ(fake->connections.size(), 2u);
    EXPECT_EQ(fake->connections[0].size(), 12000u);
    EXPECT_TRUE(fake->connections[1] == data) << fake->connections[1].size();
    EXPECT_EQ(outcomes[0].result, job_result::printed);
    EXPECT_EQ(outcomes[0].retries, 1u);
    EXPECT_EQ(outcomes[0].bytes, data.size());
    EXPECT_FALSE(printer_job_open(0));
}

// A job of a previous run: from the mark where the printer keeps what it took, from the
// start where it does not.
TEST_F(PrinterJobs, JobTakenUpAfterARestartStartsWhereThePrinterNeedsIt) {
    for (bool partial : {true, false}) {
        SCOPED_TRACE(partial ? "keeps partial jobs" : "drops partial jobs");
        TearDown();
        SetUp();
        std::string data = text(30000, 'A');
        spool(data);
        ASSERT_EQ(spool_mark(file, 10000), "");
        fake->partial = partial;
        job.from = printer_keeps_partial(0) ? file.mark : 0;
        job.replay_to = file.data;
        ASSERT_TRUE(printer_job_begin(0, job));
        finish();
        ASSERT_EQ(fake->connections.size(), 1u);
        EXPECT_TRUE(fake->connections[0] == data.substr(partial ? 10000 : 0))
            << fake->connections[0].size();
    }
}

TEST_F(PrinterJobs, CancelReachesTheBackendAndLaterBytesGoNowhere) {
    std::string data = text(5000, 'k');
    spool(data);
    ASSERT_TRUE(printer_job_begin(0, job));
    pump(data.substr(0, 2000));
    printer_job_cancel(0);
    EXPECT_TRUE(fake->cancelled);
    ASSERT_EQ(outcomes.size(), 1u);
    EXPECT_EQ(outcomes[0].result, job_result::cancelled);
    std::size_t before = fake->connections.back().size();
    pump("\f");  // the cancel's form feed: no job to go to
    EXPECT_EQ(fake->connections.back().size(), before);
}

}  // namespace
