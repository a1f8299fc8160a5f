// The renderer in a real terminal: terminal_demo runs in a tmux pane of its own, and
// the pane's contents, cursor and terminal modes are read back through tmux.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Neither the exit status nor the error text is passed on: a command that fails looks like one
// that printed nothing, so callers judge by the output.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Takes a string rather than a char because the box characters are several bytes long in UTF-8.
std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; ++i) r += s;
    return r;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

std::string rstrip(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Each expected row is 80 columns wide, counted in characters and not bytes: here 1 + 22 + 24 + 32
// + 1.
const std::string ROW1 = "╔" + repeat("═", 22) + " TARVELIN terminal test " + repeat("═", 32) + "╗";
const std::string ROW2 = "║ ☺♪⌂←•◙◘ ░█" + std::string(67, ' ') + "║";
const std::string ROW25 = "└" + repeat("─", 78) + "┘";

// One tmux server of the test's own, removed again whatever happens.
class TmuxPane : public ::testing::Test {
  protected:
    void SetUp() override {
        // The skip leaves socket and dir empty, which is how TearDown knows that there is nothing
        // to remove.
        if (run("command -v tmux").empty()) GTEST_SKIP() << "needs tmux";
        socket = "tarvelin-term-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        char tmpl[] = "/tmp/terminal_tmux_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // The backslash keeps the shell that popen starts from expanding $? too early; the shell
        // in the pane expands it after the demo has ended. The done file is touched last, so once
        // it exists, status and stty are complete. The sleep keeps the pane open for later
        // captures.
        std::string inner = std::string(DEMO_PATH) + "; echo \\$? > " + dir +
                            "/status; stty -a > " + dir + "/stty; touch " + dir +
                            "/done; exec sleep 60";
        // The empty configuration keeps the user's own tmux settings from changing the result.
        run(tmux() + " -f /dev/null new-session -d -s t -x 80 -y 25 \"sh -c '" + inner + "'\"");
        ASSERT_TRUE(wait_for([&] { return pane_line(0) == ROW1; })) << capture();
    }
    void TearDown() override {
        if (!socket.empty()) run(tmux() + " kill-server");
        if (!dir.empty()) run("rm -rf " + dir);
    }
    std::string tmux() const { return "tmux -L " + socket; }
    std::string capture(const std::string& from = "") const {
        return run(tmux() + " capture-pane -p -t t" + (from.empty() ? "" : " -S " + from));
    }
    // A row that is not there gives an empty string, so a poll on a half-drawn pane simply fails
    // and is tried again.
    std::string pane_line(size_t i) const {
        auto v = lines(capture());
        return i < v.size() ? v[i] : std::string();
    }
    static bool wait_for(const std::function<bool()>& ok) {
        for (int i = 0; i < 250; ++i) {  // 5 s at most
            if (ok()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::string file(const char* name) const {
        std::ifstream in(dir + "/" + name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    void expect_sane_terminal() {
        ASSERT_TRUE(wait_for([&] { return access((dir + "/done").c_str(), F_OK) == 0; }));
        std::string modes = file("stty");
        std::istringstream words(modes);
        // stty writes a mode that is off with a leading dash, as in "-echo". That is a different
        // word in the set, so a count of 1 means the mode is on.
        std::set<std::string> flags;
        for (std::string w; words >> w;) flags.insert(w);
        for (const char* on : {"icanon", "echo", "isig", "ixon", "icrnl"})
            EXPECT_EQ(flags.count(on), 1u) << on << " is not on:\n" << modes;
        // The last screen stays readable in the terminal.
        std::string after = capture("-40");
        EXPECT_NE(after.find(ROW1), std::string::npos) << after;
        EXPECT_NE(after.find(ROW25), std::string::npos) << after;
    }
    std::string socket, dir;
};

TEST_F(TmuxPane, ShowsTheGlyphsTheCursorAndTheKeys) {
    auto v = lines(capture());
    ASSERT_EQ(v.size(), 25u) << capture();
    EXPECT_EQ(v[0], ROW1);
    EXPECT_EQ(v[1], ROW2);
    EXPECT_EQ(v[24], ROW25);
    // The fields are visible, column 0 and row 3, both counted from 0.
    EXPECT_EQ(run(tmux() + " display -p -t t '#{cursor_flag} #{cursor_x} #{cursor_y}'"), "1 0 3\n");

    run(tmux() + " send-keys -t t F1");
    run(tmux() + " send-keys -t t S-F1");
    run(tmux() + " send-keys -t t y");
    // Sent as raw bytes, ESC [ 2 1 ~, so that tmux does not choose the sequence for the key
    // itself. The four keys must then appear in the order they were sent.
    run(tmux() + " send-keys -t t -H 1b 5b 32 31 7e");  // VT220 F10
    EXPECT_TRUE(wait_for([&] { return rstrip(pane_line(2)) == "  keys: 3B00 5400 1579 4400"; }))
        << capture();

    run(tmux() + " send-keys -t t h");
    EXPECT_TRUE(wait_for([&] {
        return run(tmux() + " display -p -t t '#{cursor_flag}'") == "0\n";
    })) << "the cursor shape 0x2000 left the cursor on";

    run(tmux() + " send-keys -t t q");
    expect_sane_terminal();
    // Can be read without waiting, because expect_sane_terminal has already waited for the done
    // file.
    EXPECT_EQ(file("status"), "0\n");
}

TEST_F(TmuxPane, TooSmallSaysSoAndRedrawsWhenLargeAgain) {
    run(tmux() + " resize-window -t t -x 60 -y 20");
    EXPECT_TRUE(wait_for([&] {
        return pane_line(0) == "terminal too small: need 80x25, have 60x20";
    })) << capture();
    EXPECT_EQ(run(tmux() + " display -p -t t '#{cursor_flag}'"), "0\n");
    run(tmux() + " resize-window -t t -x 80 -y 25");
    // Two rows are compared, so replacing just the message line is not enough to pass.
    EXPECT_TRUE(wait_for([&] { return pane_line(0) == ROW1 && pane_line(1) == ROW2; }))
        << capture();
    EXPECT_EQ(run(tmux() + " display -p -t t '#{cursor_flag}'"), "1\n");
    run(tmux() + " send-keys -t t q");
    expect_sane_terminal();
}

TEST_F(TmuxPane, AnExitElsewhereStillRestoresTheTerminal) {
    run(tmux() + " send-keys -t t x");
    expect_sane_terminal();
    // The status 3 shows that the demo left by the exit on 'x' and not by the normal way out,
    // which gives 0.
    EXPECT_EQ(file("status"), "3\n");
}

}  // namespace
