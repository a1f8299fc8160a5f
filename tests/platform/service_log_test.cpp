// The journal's priorities and the line ends between standard output and the log: which
// stream counts as the journal, and that a log line never runs into a screen text.
#include "platform/service_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "pc/std_output.h"

namespace {

// Gives device and inode in decimal as "dev:ino", the form systemd uses for JOURNAL_STREAM.
std::string dev_ino(int fd) {
    struct stat st;
    fstat(fd, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(JournalStream, OnlyTheStreamItNames) {
    std::FILE* mine = std::tmpfile();
    std::FILE* other = std::tmpfile();
    ASSERT_TRUE(mine && other);
    // The table below holds bare c_str() pointers, so these strings are named locals that outlive
    // the loop.
    const std::string here = dev_ino(fileno(mine));
    const std::string elsewhere = dev_ino(fileno(other));
    const std::string trailing = here + "x";
    struct {
        const char* what;
        const char* value;  // nullptr: unset
        bool journal;
    } const cases[] = {
        {"unset", nullptr, false},
        {"this file", here.c_str(), true},
        {"another file", elsewhere.c_str(), false},
        {"empty", "", false},
        {"no inode", "64768", false},
        {"trailing text", trailing.c_str(), false},
        {"not numbers", "dev:ino", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // setenv needs a real string, so null stands for removing the variable, a different case
        // from the empty value.
        if (c.value) {
            setenv("JOURNAL_STREAM", c.value, 1);
        } else {
            unsetenv("JOURNAL_STREAM");
        }
        EXPECT_EQ(journal_stream_is(fileno(mine)), c.journal);
    }
    // The environment belongs to the whole process; a value left here would reach later tests.
    unsetenv("JOURNAL_STREAM");
    std::fclose(mine);
    std::fclose(other);
}

// Standard output and standard error into one file, as under 2>&1.
class OneStream : public ::testing::Test {
  protected:
    void SetUp() override {
        file_ = std::tmpfile();
        ASSERT_NE(file_, nullptr);
        // Text already buffered has to go to the real streams before the descriptors change, or it
        // would land in the file.
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = dup(STDOUT_FILENO);
        saved_err_ = dup(STDERR_FILENO);
        // Both descriptors share one open file and so one offset, which puts the writes of the two
        // streams one after the other.
        dup2(fileno(file_), STDOUT_FILENO);
        dup2(fileno(file_), STDERR_FILENO);
    }
    void TearDown() override {
        restore();
        // The prefix and the log switch are not part of the fixture and would carry over into the
        // next test.
        out_set_line_prefix("");
        service_log_enable(false);
        std::fclose(file_);
    }
    // Runs from written() and again from TearDown; saved_out_ at -1 makes the second call do
    // nothing.
    void restore() {
        if (saved_out_ < 0) return;
        std::fflush(stdout);
        std::fflush(stderr);
        dup2(saved_out_, STDOUT_FILENO);
        dup2(saved_err_, STDERR_FILENO);
        close(saved_out_);
        close(saved_err_);
        saved_out_ = saved_err_ = -1;
    }
    // Ends the redirection first, so that buffered text reaches the file and a failed expectation
    // prints to the real output. What is printed after this call is not captured.
    std::string written() {
        restore();
        std::string s;
        std::rewind(file_);
        // An int keeps EOF apart from the byte 0xFF.
        for (int c; (c = std::fgetc(file_)) != EOF;) s += static_cast<char>(c);
        return s;
    }
    std::FILE* file_ = nullptr;
    int saved_out_ = -1;
    int saved_err_ = -1;
};

TEST_F(OneStream, ALogLineAfterAnOpenScreenTextStartsALineOfItsOwn) {
    out_printf("Cannot open file %s", "client.dat");
    // The text before has no line end, so one must be written ahead of this line; the error below
    // follows a finished line and gets no blank line.
    log_printf(LOG_PRIORITY_WARNING, "Cannot open file %s", "client.dat");
    out_printf("No network driver available.\n");
    log_printf(LOG_PRIORITY_ERROR, "server: %s", "an error");
    out_end_line();  // nothing open: nothing written
    EXPECT_EQ(written(),
              "Cannot open file client.dat\nCannot open file client.dat\n"
              "No network driver available.\nserver: an error\n");
}

TEST_F(OneStream, OnTheJournalEveryLineOfBothStreamsHasItsPriority) {
    service_log_enable(true);
    out_set_line_prefix(journal_prefix(LOG_PRIORITY_WARNING));
    out_printf("No network driver available.\n");
    out_printf("Load with ");
    // Continues an open line, so no second <4> appears; the event then ends that line and carries
    // its own <6>.
    out_printf("lanwake.");
    log_printf(LOG_PRIORITY_EVENT, "an event");
    log_printf(LOG_PRIORITY_ERROR, "an error");
    EXPECT_EQ(written(),
              "<4>No network driver available.\n<4>Load with lanwake.\n<6>an event\n<3>an error\n");
}

}  // namespace
