// The server full-screen in a terminal: tmux at 80 x 25 runs it, the test types the
// operator's keys and reads the screen back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include "e2e_support.h"
#include "fifo_reader.h"

using namespace e2e;

namespace {

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> rows;
    std::istringstream in(s);
    for (std::string line; std::getline(in, line);) rows.push_back(line);
    return rows;
}

// Columns col .. col + n - 1 (1-based) of a line of UTF-8 text, one character a column.
std::string columns(const std::string& line, int col, int n) {
    std::string out;
    int c = 1;
    for (std::size_t i = 0; i < line.size() && c < col + n;) {
        std::size_t len = 1;
        auto b = static_cast<unsigned char>(line[i]);
        if (b >= 0xF0)
            len = 4;
        else if (b >= 0xE0)
            len = 3;
        else if (b >= 0xC0)
            len = 2;
        if (c >= col) out += line.substr(i, len);
        i += len;
        ++c;
    }
    return out;
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

class TmuxE2e : public ::testing::Test {
  protected:
    TmuxE2e() : w("tmux") {}

    void SetUp() override {
        if (run({"/usr/bin/env", "tmux", "-V"}, {}) != 0) GTEST_SKIP() << "needs tmux";
        ASSERT_TRUE(w.start_driver()) << read_file(w.dir() / "pktdrv.err");
        socket_ = "tv" + std::to_string(getpid());
        fifo_ = w.out("lpt1.fifo");
        ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0) << std::strerror(errno);
        write_file(w.dir() / "tmux.conf", "set -g status off\n");
        // After the server: its exit status and the terminal's modes, then time to read them.
        std::string cmd = "cd " + w.dir().string() + " && PKTDRV_DIR=" + w.dir().string() + " " +
                          server_bin() + " --spool " + (w.dir() / "spool").string() +
                          " --job-log " + job_log().string() + " --lpt1 " + fifo_.string() +
                          " --lpt2 none --lpt3 none hp; echo EXIT=$?; stty -a; sleep 60";
        ASSERT_EQ(tmux({"-f", (w.dir() / "tmux.conf").string(), "new-session", "-d", "-s", "tv",
                        "-x", "80", "-y", "25", cmd}),
                  0);
        ASSERT_TRUE(wait_until([&] { return screen_has("Handle    : "); }))
            << "the server did not come up:\n"
            << capture();
    }

    void TearDown() override {
        tmux({"kill-server"});
        w.driver.signal(SIGTERM);
        w.driver.wait();
    }

    int tmux(std::vector<std::string> args) {
        std::vector<std::string> all{"/usr/bin/env", "tmux", "-L", socket_};
        all.insert(all.end(), args.begin(), args.end());
        spawn_options o;
        o.out = w.dir() / "tmux.out";
        std::error_code ec;
        fs::remove(o.out, ec);
        return run(all, o);
    }

    // The pane as shown, with its history when `history`.
    std::string capture(bool history = false) {
        std::vector<std::string> args{"capture-pane", "-p", "-t", "tv"};
        if (history) args.insert(args.end(), {"-S", "-200"});
        if (tmux(args) != 0) return {};
        return read_file(w.dir() / "tmux.out");
    }

    bool screen_has(const std::string& text, bool history = false) {
        return capture(history).find(text) != std::string::npos;
    }

    std::string row(int n) {
        auto rows = lines_of(capture());
        return n <= static_cast<int>(rows.size()) ? rows[n - 1] : std::string();
    }

    void keys(const std::vector<std::string>& k) {
        std::vector<std::string> args{"send-keys", "-t", "tv"};
        args.insert(args.end(), k.begin(), k.end());
        ASSERT_EQ(tmux(args), 0);
    }

    fs::path job_log() const { return w.dir() / "jobs.csv"; }

    world w;
    std::string socket_;
    fs::path fifo_;
};

TEST_F(TmuxE2e, ScreenKeysAndTheStop) {
    // The screen as drawn: 25 rows, and rows 1 to 14 are what a remote viewer is sent.
    auto shown = lines_of(capture());
    ASSERT_EQ(shown.size(), 25u) << capture();
    ASSERT_EQ(w.lanctl_run({"--timeout", "1", "screen"}, "screen"), 0);
    std::string copy_text = read_file(w.dir() / "screen.out");
    std::size_t top = copy_text.find("\u2554");  // lanctl's line naming the server goes first
    ASSERT_NE(top, std::string::npos) << copy_text;
    auto copy = lines_of(copy_text.substr(top));
    ASSERT_GE(copy.size(), 14u);
    for (int r = 0; r < 14; ++r) {
        if (r == 2) continue;  // the load changes from second to second
        EXPECT_EQ(rstrip(shown[r]), rstrip(copy[r])) << "row " << r + 1;
    }
    EXPECT_NE(shown[6].find("HP"), std::string::npos) << shown[6];
    EXPECT_NE(shown[1].find("Buffers : 300"), std::string::npos) << shown[1];
    EXPECT_EQ(rstrip(shown[14]), "") << "the operator's line starts empty";
    std::string help;
    for (int r = 15; r < 25; ++r) help += shown[r] + "\n";
    EXPECT_NE(help.find("lanwake"), std::string::npos) << help;

    // F9 shows the byte counts on row 15 for about two seconds.
    keys({"F9"});
    ASSERT_TRUE(wait_until([&] { return row(15).find("Bytes received") != std::string::npos; }, 3s))
        << capture();
    EXPECT_EQ(rstrip(row(15)), "  Bytes received   HP: 0     ---: 0     ---: 0");
    ASSERT_TRUE(wait_until([&] { return rstrip(row(15)).empty(); }, 5s)) << capture();

    // Jobs that stay queued: nobody reads lpt1's FIFO.
    write_file(w.dir() / "job", std::string(30000, 'x'));
    ASSERT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                            (w.dir() / "job").string()},
                           "lanctl"),
              0)
        << read_file(w.dir() / "lanctl.err");
    ASSERT_TRUE(wait_until([&] {
        std::string buffered = columns(row(7), 73, 3);
        return buffered.size() == 3 && buffered != "  0";
    })) << capture();

    const std::string question = "There are still running jobs. Terminate  (y/n) ?";
    keys({"F10"});
    ASSERT_TRUE(wait_until([&] { return row(15).find(question) == 0; }, 3s)) << capture();
    keys({"n"});
    ASSERT_TRUE(wait_until([&] { return rstrip(row(15)).empty(); }, 3s)) << capture();
    EXPECT_FALSE(screen_has("EXIT=", true)) << "n stopped the server";

    keys({"F10"});
    ASSERT_TRUE(wait_until([&] { return row(15).find(question) == 0; }, 3s)) << capture();
    keys({"y"});
    ASSERT_TRUE(wait_until([&] { return screen_has("EXIT=", true); })) << capture(true);
    std::string after = capture(true);
    EXPECT_NE(after.find("Server terminated."), std::string::npos) << after;
    EXPECT_NE(after.find("EXIT=1"), std::string::npos) << after;
    // The terminal is sane again: echo and canonical input back on.
    ASSERT_TRUE(wait_until([&] { return screen_has("icanon", true); })) << capture(true);
    after = capture(true);
    EXPECT_NE(after.find(" icanon"), std::string::npos) << after;
    EXPECT_EQ(after.find("-icanon"), std::string::npos) << after;
    EXPECT_NE(after.find(" echo "), std::string::npos) << after;
    EXPECT_EQ(after.find("-echo "), std::string::npos) << after;
}

// The line told for each job goes to the job log and, headless, to standard error; a
// full-screen server on its terminal does not write it over the screen.
TEST_F(TmuxE2e, AJobsLineStaysOffTheScreen) {
    int in = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(in, 0) << std::strerror(errno);
    {
        fifo_reader reader(fifo_);
        reader.start(in);
        write_file(w.dir() / "job", std::string(2000, 'x'));
        EXPECT_EQ(w.lanctl_run({"--address", "02:00:00:00:00:a1", "print", "--port", "1",
                                (w.dir() / "job").string()},
                               "lanctl"),
                  0)
            << read_file(w.dir() / "lanctl.err");
        // The FIFO's reader came after the server: its next try to open it may be seconds away.
        EXPECT_TRUE(wait_until([&] { return reader.size() >= 2000; }, 30s)) << reader.size();
        EXPECT_TRUE(wait_until([&] { return !read_file(job_log()).empty(); }, 10s)) << capture();
    }
    std::string shown = capture(true);
    EXPECT_EQ(shown.find("server: lpt1 job"), std::string::npos) << shown;
    EXPECT_EQ(row(3).find("\u2551 Handle    : "), 0u) << shown;
}

}  // namespace
