// Escape sequences of several terminal types, typed into a pseudo-terminal, become the
// BIOS key words the server expects.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "platform/terminal.h"

// ncurses keeps the half-made screen of a newterm that fails; that is its own and
// happens once per failed start.
extern "C" const char* __lsan_default_suppressions() {
    // LeakSanitizer looks this hook up by its C name and skips leaks whose stack matches the
    // pattern. Without it, a start that is meant to fail would turn a leak-checked run red at
    // exit.
    return "leak:new_prescr\n";
}

namespace {

// A pseudo-terminal of 80 x 25 whose output is read away in the background.
class Pty {
  public:
    // When openpty fails, both descriptors stay -1 and no thread starts, so a test has to check
    // master before it goes on. The thread has to keep reading: with nobody emptying the master
    // side, the terminal's output would fill the kernel's buffer and block the code under test.
    Pty() {
        winsize ws{};
        ws.ws_row = 25;
        ws.ws_col = 80;
        if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return;
        drain = std::thread([this] {
            char buf[4096];
            while (!done.load()) {
                pollfd p{master, POLLIN, 0};
                // The 10 ms limit lets the loop look at done again even when no output comes.
                if (poll(&p, 1, 10) <= 0) continue;
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                output_bytes += n;
            }
        });
    }
    ~Pty() {
        hang_up();
        if (slave >= 0) close(slave);
    }
    // The terminal side goes away, as when its window is closed.
    void hang_up() {
        // The order matters: the thread uses master without a lock, so it must have ended before
        // the descriptor is closed. A second call, as from the destructor after a test's own
        // hang-up, finds nothing to join and master at -1.
        done = true;
        if (drain.joinable()) drain.join();
        if (master >= 0) close(master);
        master = -1;
    }
    // Start the terminal first: a slave still in line mode does not become readable until a line
    // end is typed. A failed ASSERT leaves this method but not the calling test.
    void type(const std::string& bytes) const {
        ASSERT_EQ(write(master, bytes.data(), bytes.size()), ssize_t(bytes.size()));
        pollfd p{slave, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 2000), 1) << "typed bytes never arrived";
    }
    // Bytes the terminal has been sent, once it has been quiet for a while.
    long settled_output() const {
        // No byte count equals -1, so at least one sample is taken. Two equal samples 20 ms apart
        // count as quiet.
        long seen = -1;
        for (int i = 0; i < 100 && seen != output_bytes.load(); ++i) {  // 2 s at most
            seen = output_bytes.load();
            usleep(20000);
        }
        return seen;
    }
    int master = -1, slave = -1;
    std::atomic<long> output_bytes{0};

  private:
    std::atomic<bool> done{false};
    std::thread drain;
};

// The flush keeps words left by an earlier sequence out of the result. There is a single pull, so
// the whole sequence has to be decoded in that one call, including a lone ESC that could have
// begun a longer one.
std::vector<uint16_t> typed_keys(const Pty& pty, const std::string& bytes) {
    pc_kbd_flush();
    pty.type(bytes);
    pc_kbd_pull();
    std::vector<uint16_t> keys;
    uint16_t k;
    while (pc_kbd_take(&k)) keys.push_back(k);
    return keys;
}

// The word holds the scan code in its high byte and the character in its low byte: 0x1579 is scan
// code 0x15 with 'y' (0x79). Function keys have 0 as their character, as in 0x3B00 for F1.
struct typed {
    const char* bytes;
    uint16_t word;
};

// Every terminal type must decode all of these, whatever its own description says.
const typed COMMON[] = {
    {"\033OP", 0x3B00},     {"\033OQ", 0x3C00},     {"\033OR", 0x3D00},    {"\033OS", 0x3E00},
    {"\033[11~", 0x3B00},   {"\033[12~", 0x3C00},   {"\033[13~", 0x3D00},  {"\033[15~", 0x3F00},
    {"\033[17~", 0x4000},   {"\033[20~", 0x4300},   {"\033[21~", 0x4400},  {"\033[[A", 0x3B00},
    {"\033[[C", 0x3D00},    {"\033[[E", 0x3F00},    {"\033[23~", 0x8500},  {"\033[24~", 0x8600},
    {"\033[1;2P", 0x5400},  {"\033[21;2~", 0x5D00}, {"\033[1;5R", 0x6000}, {"\033[20;5~", 0x6600},
    {"\033[1;3P", 0x6800},  {"\033[21;3~", 0x7100}, {"\033O2P", 0x5400},   {"\033[21^", 0x6700},
    {"\033\033OP", 0x6800}, {"y", 0x1579},          {"Y", 0x1559},         {"n", 0x316E},
    {"\r", 0x1C0D},         {"\033", 0x011B},       {"\033y", 0x1500},     {"\x7f", 0x0E08},
    {"\xc3\xa9", 0x0082},
};

class TerminalTypes : public ::testing::TestWithParam<const char*> {};

TEST_P(TerminalTypes, DecodeFunctionKeysAndCharacters) {
    Pty pty;
    ASSERT_GE(pty.master, 0) << "openpty failed";
    ASSERT_TRUE(terminal_start_on(pty.slave, pty.slave, GetParam()));
    // All sequences go through one started terminal, so a decoder state left over from one of them
    // shows up as a wrong result in the next.
    for (const auto& t : COMMON) {
        std::vector<uint16_t> keys = typed_keys(pty, t.bytes);
        std::string shown;
        for (char c : std::string(t.bytes))
            shown += c == '\033' ? std::string("ESC") : std::string(1, c);
        // This has to be an ASSERT, because keys[0] is read next and an empty vector has none.
        ASSERT_EQ(keys.size(), 1u) << GetParam() << ": " << shown;
        EXPECT_EQ(keys[0], t.word)
            << GetParam() << ": " << shown << " gave " << std::hex << keys[0];
    }
    terminal_stop();
    EXPECT_FALSE(terminal_active());
}

INSTANTIATE_TEST_SUITE_P(Pty, TerminalTypes,
                         ::testing::Values("xterm", "xterm-256color", "linux", "vt220", "screen",
                                           "tmux-256color", "rxvt-unicode"),
                         [](const auto& info) {
                             // Test names may not contain a dash, so "xterm-256color" becomes
                             // "xterm_256color".
                             std::string n = info.param;
                             for (char& c : n)
                                 if (c == '-') c = '_';
                             return n;
                         });

TEST(TerminalPty, KeysBeyondTheBufferAreDropped) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(terminal_start_on(pty.slave, pty.slave, "xterm"));
    // The 20 keys must stay more than KBD_BUFFER_KEYS, or nothing would be dropped and the test
    // would show nothing.
    std::vector<uint16_t> keys = typed_keys(pty, std::string(20, 'a'));
    EXPECT_EQ(keys.size(), size_t(KBD_BUFFER_KEYS));
    terminal_stop();
}

TEST(TerminalPty, HangUpEndsTheKeyboardInput) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    ASSERT_TRUE(terminal_start_on(pty.slave, pty.slave, "xterm"));
    EXPECT_TRUE(pc_kbd_has_source());
    // The terminal goes away: its input must not keep the main loop awake.
    pty.hang_up();
    // The source is checked after this pull because reading the dead terminal is what reveals the
    // hang-up.
    pc_kbd_pull();
    EXPECT_FALSE(pc_kbd_has_source());
    EXPECT_EQ(pc_kbd_read(), 0);
    terminal_stop();
}

TEST(TerminalPty, RedrawsOnlyWhatChanged) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    screen_clear();
    ASSERT_TRUE(terminal_start_on(pty.slave, pty.slave, "xterm"));
    // The first full draw is the baseline; the later checks compare against this count.
    long start = pty.settled_output();
    EXPECT_GT(start, 0);

    for (int i = 0; i < 3; ++i) terminal_present();
    EXPECT_EQ(pty.settled_output(), start) << "nothing changed, yet something was sent";

    screen_set_cursor(40, 12);
    screen_teletype(0xC9);
    // The teletype write moves the cursor on, so it is set back to hit the same cell again.
    screen_set_cursor(40, 12);
    screen_teletype(0xBB);  // twice the same cell between two looks
    terminal_present();
    long one_cell = pty.settled_output() - start;
    EXPECT_GT(one_cell, 0);
    // 40 bytes leave room for a cursor movement and one UTF-8 character, but not for a screen of
    // 2000 cells.
    EXPECT_LT(one_cell, 40) << "one cell cost a redraw of more";

    screen_clear();
    terminal_stop();
}

TEST(TerminalHeadless, AskedForOrWithoutATerminalOnStdout) {
    EXPECT_FALSE(terminal_start(true));
    EXPECT_FALSE(terminal_active());

    // Standard output into a pipe, as under a service manager.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Text still buffered here belongs to the real standard output; unflushed, it would land in
    // the pipe and look like output of the start. The second flush does the opposite and pushes
    // anything the start printed into the pipe before the switch back.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    dup2(fds[1], STDOUT_FILENO);
    bool started = terminal_start(false);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(fds[1]);
    EXPECT_FALSE(started);
    EXPECT_FALSE(terminal_active());
    char buf[16];
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // With both write ends closed, an empty pipe reads as 0, the end of file.
    EXPECT_LE(read(fds[0], buf, sizeof buf), 0) << "something was written to the pipe";
    close(fds[0]);
    EXPECT_FALSE(pc_kbd_has_source());
}

TEST(TerminalPty, UnknownTerminalTypeRunsHeadless) {
    Pty pty;
    ASSERT_GE(pty.master, 0);
    EXPECT_FALSE(terminal_start_on(pty.slave, pty.slave, "no-such-terminal-type"));
    EXPECT_FALSE(terminal_active());
    // Unlike the first name, "dumb" is a known type, but it cannot position the cursor, so the
    // start has to refuse it for a different reason.
    EXPECT_FALSE(terminal_start_on(pty.slave, pty.slave, "dumb"));
    EXPECT_FALSE(terminal_active());
    terminal_present();  // nothing to do, and no crash
}

}  // namespace
