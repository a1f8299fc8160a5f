// The job's bytes as frames: every file in order, each frame full but the last, whatever
// the sizes of the files and of the reads that bring them.
#include "client/print_source.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "proto/frame.h"

namespace {

// Writes real files and a fifo into a temporary folder, opens them through open_print_files and
// compares the bytes that fill() hands out with those written. path() records each name before
// anything is created under it, so TearDown can unlink them all first; rmdir removes only an empty
// folder. file() writes a pattern and appends it to the expected bytes, and drain() collects
// frames until fill() returns 0 or less.
class PrintSource : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tarvelin-source-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        for (const auto& f : made_) unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    std::string path(const std::string& name) {
        made_.push_back(dir_ + "/" + name);
        return made_.back();
    }
    // A file of `n` bytes numbered from `from`, so that order and seams show.
    std::string file(const std::string& name, std::size_t n, std::size_t from,
                     std::vector<uint8_t>& all) {
        std::string p = path(name);
        std::vector<uint8_t> bytes(n);
        // The pattern runs on across files through `from`: a file that follows 700 bytes starts
        // with 700 * 7 + 3 = 4903, which is 39 as a byte, where a fresh file would start with 3.
        for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>((from + i) * 7 + 3);
        FILE* f = std::fopen(p.c_str(), "wb");
        // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so fit
        // void functions only.
        EXPECT_NE(f, nullptr);
        if (n) {
            EXPECT_EQ(std::fwrite(bytes.data(), 1, n, f), n);
        }
        std::fclose(f);
        all.insert(all.end(), bytes.begin(), bytes.end());
        return p;
    }
    // Every frame's bytes, and whether all but the last were full.
    static std::vector<uint8_t> drain(print_source& src, bool& full_but_last) {
        std::vector<uint8_t> got;
        uint8_t buf[DATA_MAX];
        std::string err;
        full_but_last = true;
        bool short_seen = false;
        for (;;) {
            ssize_t n = src.fill(buf, sizeof buf, err);
            EXPECT_GE(n, 0) << err;
            // An error ends the loop as the end of the job does, so a negative count is not used
            // as a length below.
            if (n <= 0) break;
            // Tested before this frame's own length is looked at, so a short frame is held against
            // the job only when another follows it: a full frame and then 10 bytes pass, 10 bytes
            // and then anything fail.
            if (short_seen) full_but_last = false;
            if (static_cast<std::size_t>(n) < sizeof buf) short_seen = true;
            got.insert(got.end(), buf, buf + n);
        }
        return got;
    }

    std::string dir_;
    std::vector<std::string> made_;
};

TEST_F(PrintSource, FilesOfEverySizeComeInOrderInFullFrames) {
    struct job {
        const char* what;
        std::vector<std::size_t> sizes;
    };
    const job jobs[] = {
        {"one small file", {10}},
        {"exactly one frame", {DATA_MAX}},
        {"an empty file between two", {700, 0, 900}},
        {"files larger than the read ahead", {200000, 65536, 65537}},
        {"many files under a frame each", {1, 2, 3, 1400, 91, 0, 1492}},
    };
    for (const auto& j : jobs) {
        std::vector<uint8_t> want;
        std::vector<std::string> names;
        std::size_t from = 0;
        for (std::size_t i = 0; i < j.sizes.size(); ++i) {
            // The files of earlier jobs stay in the folder until TearDown, so the count of names
            // made so far keeps these apart: f0-0 for the first job, f0-1 for the second.
            names.push_back(
                file(std::string("f") + std::to_string(i) + "-" + std::to_string(made_.size()),
                     j.sizes[i], from, want));
            from += j.sizes[i];
        }
        std::string err;
        auto src = open_print_files(names, err);
        ASSERT_NE(src, nullptr) << err;
        EXPECT_EQ(src->total(), static_cast<long long>(want.size())) << j.what;
        bool full = false;
        EXPECT_EQ(drain(*src, full), want) << j.what;
        EXPECT_TRUE(full) << j.what;
    }
}

TEST_F(PrintSource, AFifoFedInSmallPiecesStillGivesFullFrames) {
    std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> want(5 * DATA_MAX + 123);
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = static_cast<uint8_t>(i % 251);
    // Opening a fifo for writing blocks until a reader opens it, so the writer needs a thread of
    // its own beside open_print_files.
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) return;
        for (std::size_t at = 0; at < want.size(); at += 100) {
            std::size_t n = std::min<std::size_t>(100, want.size() - at);
            if (write(fd, want.data() + at, n) != static_cast<ssize_t>(n)) break;
            usleep(200);
        }
        close(fd);
    });
    std::string err;
    auto src = open_print_files({fifo}, err);
    ASSERT_NE(src, nullptr) << err;
    // A fifo has no size to ask for in advance, and -1 stands for an unknown total.
    EXPECT_EQ(src->total(), -1);
    bool full = false;
    EXPECT_EQ(drain(*src, full), want);
    EXPECT_TRUE(full);
    writer.join();
}

}  // namespace
