// The terminal renderer and key input (ncursesw).
#include "platform/terminal.h"

#include <curses.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <term.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "pc/cp437.h"
#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "platform/attention.h"
#include "platform/service_log.h"
#include "platform/sleep.h"
#include "platform/terminal_keys.h"

namespace {

constexpr int ESC_DELAY_MS = 25;    // ms to wait for the rest of an escape sequence
constexpr int KEYS_PER_PULL = 256;  // keys; a paste is taken over several passes
constexpr uint16_t CURSOR_OFF = 0x2000;

bool active = false;
SCREEN* term_screen = nullptr;
FILE* out_file = nullptr;
FILE* in_file = nullptr;
int input_fd = -1;    // -1: no key input
int own_tty_fd = -1;  // /dev/tty when stdin is no terminal

// The character and attribute bytes of each cell as last handed to ncurses. terminal_present
// compares screen memory with it row by row; it means nothing while shadow_valid is false.
uint8_t shadow[SCREEN_ROWS * SCREEN_COLS * 2];
bool shadow_valid = false;
bool resized = false;
bool too_small_shown = false;
int shown_cursor = -1;  // curs_set value now in effect
int shown_col = -1, shown_row = -1;

// Written in the signal handler, hence the type. The handler leaves all ncurses work to
// take_new_size, which runs from terminal_present.
volatile sig_atomic_t winch_seen = 0;
struct sigaction old_winch;
bool own_winch = false;

void on_winch(int) {
    winch_seen = 1;
    attention_set();  // the main loop wakes and redraws at once
}

// Our own handler, so that a resize also wakes a main loop asleep in sleep_wait.
void catch_winch() {
    struct sigaction sa {};
    sa.sa_handler = on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    own_winch = sigaction(SIGWINCH, &sa, &old_winch) == 0;
}

void release_winch() {
    // Puts the old handler back only when catch_winch succeeded, since old_winch holds nothing to
    // restore otherwise.
    if (own_winch) sigaction(SIGWINCH, &old_winch, nullptr);
    own_winch = false;
}

void take_new_size() {
    // Cleared before the size is read: a resize that arrives after the ioctl sets it again, and
    // the next terminal_present measures anew.
    winch_seen = 0;
    winsize ws{};
    if (ioctl(fileno(out_file), TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resize_term(ws.ws_row, ws.ws_col);
    resized = true;
}

void ensure_utf8_locale() {
    const char* ok = setlocale(LC_CTYPE, "");
    if (!ok || std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
        // The glyphs need UTF-8, whatever the environment asks for.
        if (!setlocale(LC_CTYPE, "C.UTF-8"))
            log_printf(LOG_PRIORITY_WARNING, "setlocale C.UTF-8: failed");
    }
}

bool curses_holds_input = false;  // a pull stopped with keys still in ncurses' queue

void push(uint16_t key) {
    if (key != 0) pc_kbd_push(key);  // a full buffer drops it, as the BIOS does
}

// Moves pending input into the keyboard buffer; false once the input has ended.
bool pull_keys() {
    if (!active || input_fd < 0) return false;
    // One cheap look first: this runs on every pass of the main loop.
    pollfd p{input_fd, POLLIN, 0};
    // Keys already in ncurses' queue no longer show on the descriptor, so after a pull that
    // stopped at its limit poll is skipped; it could report nothing while keys wait.
    if (!curses_holds_input && poll(&p, 1, 0) <= 0) return true;
    bool hung_up = p.revents & (POLLHUP | POLLERR | POLLNVAL);
    curses_holds_input = false;
    for (int n = 0; n < KEYS_PER_PULL; ++n) {
        wint_t wc;
        int r = wget_wch(stdscr, &wc);
        if (r == ERR) {
            // Input that was typed before a hang-up is read first; the source is given up when
            // ncurses has no more. If poll was skipped, hung_up is false here and the next call
            // finds the hang-up.
            if (hung_up) {
                sleep_unwatch(input_fd);
                input_fd = -1;
                return false;
            }
            return true;
        }
        if (r == KEY_CODE_YES) {
            if (wc == KEY_RESIZE)
                resized = true;
            else
                push(bios_key_from_curses(static_cast<int>(wc)));
            continue;
        }
        if (wc != 0x1B) {
            push(bios_key_from_char(static_cast<char32_t>(wc)));
            continue;
        }
        // ESC and at once another key: that key was typed with Alt.
        wint_t next;
        // The read does not block, so a lone ESC gives ERR and goes in as the Esc key, while ESC
        // followed by 'x' becomes Alt-x.
        int r2 = wget_wch(stdscr, &next);
        if (r2 == ERR) {
            push(bios_key_from_char(0x1B));
        } else if (r2 == KEY_CODE_YES) {
            if (next == KEY_RESIZE) {
                resized = true;
                // A resize is no key typed with Alt, so the ESC before it counts as a key by
                // itself.
                push(bios_key_from_char(0x1B));
            } else {
                push(bios_key_alt_curses(static_cast<int>(next)));
            }
        } else {
            push(bios_key_alt_char(static_cast<char32_t>(next)));
        }
    }
    curses_holds_input = true;
    return true;
}

// Colours are reduced to bold and reverse: 0x07 gives normal, 0x0F bold, 0x70 reverse, 0x78 both.
// 0x1F is bold without reverse, because its low three bits are not zero.
attr_t cell_attr(uint8_t a) {
    attr_t r = A_NORMAL;
    if (a & 0x08) r |= A_BOLD;
    if ((a & 0x70) && !(a & 0x07)) r |= A_REVERSE;  // dark on light
    return r;
}

// Puts one row into ncurses' window; nothing reaches the terminal until the caller's refresh.
// Screen memory holds two bytes per cell, the character and then its attribute.
void draw_row(int row) {
    const uint8_t* src = screen_memory + row * SCREEN_COLS * 2;
    cchar_t cells[SCREEN_COLS];
    for (int c = 0; c < SCREEN_COLS; ++c) {
        wchar_t wc[2] = {static_cast<wchar_t>(cp437_glyph(src[2 * c])), 0};
        setcchar(&cells[c], wc, cell_attr(src[2 * c + 1]), 0, nullptr);
    }
    mvadd_wchnstr(row, 0, cells, SCREEN_COLS);
}

void set_cursor_visibility(int v) {
    if (v != shown_cursor) {
        curs_set(v);
        shown_cursor = v;
    }
}

void show_too_small(int cols, int rows) {
    char msg[80];
    std::snprintf(msg, sizeof msg, "terminal too small: need %dx%d, have %dx%d", SCREEN_COLS,
                  SCREEN_ROWS, cols, rows);
    erase();
    mvaddnstr(0, 0, msg, cols);
    set_cursor_visibility(0);
    refresh();
    too_small_shown = true;
    // The message has overwritten the window, so the shadow no longer tells what is shown and the
    // next drawing must redo each row.
    shadow_valid = false;
}

// Prints the last screen as text below, for the terminal's scrollback once we are gone.
int row_length(int r) {
    // Trailing spaces and zero bytes do not count, whatever their attribute, so a blank row has
    // length 0.
    const uint8_t* src = screen_memory + r * SCREEN_COLS * 2;
    int end = SCREEN_COLS;
    while (end > 0 && (src[2 * (end - 1)] == ' ' || src[2 * (end - 1)] == 0)) --end;
    return end;
}

void print_last_screen() {
    // Blank rows at the bottom are dropped; those between lines of text stay as empty lines.
    int rows = SCREEN_ROWS;
    while (rows > 0 && row_length(rows - 1) == 0) --rows;
    for (int r = 0; r < rows; ++r) {
        const uint8_t* src = screen_memory + r * SCREEN_COLS * 2;
        int end = row_length(r);
        for (int c = 0; c < end; ++c) {
            char mb[MB_LEN_MAX];
            mbstate_t st{};
            std::size_t n = wcrtomb(mb, static_cast<wchar_t>(cp437_glyph(src[2 * c])), &st);
            if (n == static_cast<std::size_t>(-1)) {
                std::fputc('?', out_file);
            } else {
                std::fwrite(mb, 1, n, out_file);
            }
        }
        std::fputc('\n', out_file);
    }
    std::fflush(out_file);
}

// Closing the streams closes the duplicates made in terminal_start_on, not the descriptors its
// caller passed. Clearing the variables makes a second call harmless.
void close_files() {
    if (out_file) std::fclose(out_file);
    if (in_file) std::fclose(in_file);
    if (own_tty_fd >= 0) close(own_tty_fd);
    out_file = in_file = nullptr;
    own_tty_fd = -1;
}

}  // namespace

bool terminal_start(bool headless) {
    if (headless || !isatty(STDOUT_FILENO)) return false;
    int in_fd = STDIN_FILENO;
    if (!isatty(in_fd)) {
        own_tty_fd = open("/dev/tty", O_RDONLY | O_CLOEXEC);
        in_fd = own_tty_fd;  // -1: a screen without keys
    }
    const char* term = std::getenv("TERM");
    bool ok = terminal_start_on(in_fd, STDOUT_FILENO, term && *term ? term : "dumb");
    // Still open here when terminal_start_on failed at dup, which returns before close_files; its
    // later failures have closed it and set it to -1.
    if (!ok && own_tty_fd >= 0) {
        close(own_tty_fd);
        own_tty_fd = -1;
    }
    return ok;
}

bool terminal_start_on(int in_fd, int out_fd, const char* term) {
    if (active) return true;
    ensure_utf8_locale();
    int out_dup = dup(out_fd);
    // newterm wants an input stream even for a screen without keys, so the output stands in for
    // it; input_fd then stays -1 and nothing is read from it.
    int in_dup = dup(in_fd >= 0 ? in_fd : out_fd);
    if (out_dup < 0 || in_dup < 0) {
        log_printf(LOG_PRIORITY_WARNING, "dup (terminal): %s", std::strerror(errno));
        if (out_dup >= 0) close(out_dup);
        if (in_dup >= 0) close(in_dup);
        return false;
    }
    out_file = fdopen(out_dup, "w");
    in_file = fdopen(in_dup, "r");
    if (!out_file || !in_file) {
        log_printf(LOG_PRIORITY_WARNING, "fdopen (terminal): %s", std::strerror(errno));
        // A descriptor whose fdopen failed belongs to no stream and is closed by hand; close_files
        // closes the one that did get a stream.
        if (!out_file) close(out_dup);
        if (!in_file) close(in_dup);
        close_files();
        return false;
    }
    // Before newterm, because ncurses installs its own SIGWINCH handler only where none is set.
    // The failure paths below must therefore release it.
    catch_winch();
    term_screen = newterm(term, out_file, in_file);
    if (!term_screen) {
        log_printf(LOG_PRIORITY_WARNING, "newterm: cannot use terminal type '%s'; running headless",
                   term);
        release_winch();
        close_files();
        return false;
    }
    set_term(term_screen);
    const char* cup = tigetstr(const_cast<char*>("cup"));
    // tigetstr gives null for a capability the terminal lacks and -1 for a name that is no string
    // capability; both mean no cursor movement.
    if (!cup || cup == reinterpret_cast<char*>(-1)) {
        endwin();
        delscreen(term_screen);
        term_screen = nullptr;
        log_printf(LOG_PRIORITY_WARNING,
                   "terminal type '%s' cannot move the cursor; running headless", term);
        release_winch();
        close_files();
        return false;
    }
    cbreak();  // Ctrl-C stays a signal
    noecho();
    nonl();
    intrflush(stdscr, FALSE);
    keypad(stdscr, TRUE);
    // pull_keys relies on this: wget_wch returns ERR when no key waits instead of stopping the
    // main loop.
    nodelay(stdscr, TRUE);
    set_escdelay(ESC_DELAY_MS);
    terminal_define_keys();
    // Ctrl-S must not freeze the server's output, and with it the whole server.
    termios t;
    if (tcgetattr(out_dup, &t) == 0) {
        t.c_iflag &= ~static_cast<tcflag_t>(IXON);
        tcsetattr(out_dup, TCSANOW, &t);
        // Records the changed settings as ncurses' program mode, so that a later return to that
        // mode does not bring IXON back.
        def_prog_mode();
    }

    active = true;
    input_fd = in_fd >= 0 ? in_dup : -1;
    shadow_valid = false;
    too_small_shown = false;
    resized = false;
    // No real value is -1, so the first terminal_present sets the cursor whatever its shape and
    // place.
    shown_cursor = -1;
    shown_col = shown_row = -1;
    curses_holds_input = false;
    if (input_fd >= 0) {
        pc_kbd_set_source(input_fd, pull_keys);
        std::string err;
        sleep_watch(input_fd, POLLIN, nullptr, nullptr, err);  // the pass reads the keys
    }
    // Only a safety net: a program ends the terminal itself, in its own order, but an
    // exit() that nobody planned must still leave the terminal sane.
    static bool registered = false;
    // Registered once even if the terminal is started and stopped repeatedly; terminal_stop
    // returns at once when nothing is active.
    if (!registered) {
        std::atexit(terminal_stop);
        registered = true;
    }
    clear();
    terminal_present();
    return true;
}

// Brings the terminal up to date with screen memory, sending nothing when neither the rows nor the
// cursor changed. A new size is taken first, as the checks below depend on it.
void terminal_present() {
    if (!active) return;
    if (winch_seen) take_new_size();
    int rows, cols;
    getmaxyx(stdscr, rows, cols);
    if (rows < SCREEN_ROWS || cols < SCREEN_COLS) {
        // The message is drawn once and again after a resize, not on each pass.
        if (!too_small_shown || resized) show_too_small(cols, rows);
        resized = false;
        return;
    }
    if (too_small_shown || resized) {
        clear();
        shadow_valid = false;
        too_small_shown = false;
        resized = false;
    }
    bool changed = false;
    for (int r = 0; r < SCREEN_ROWS; ++r) {
        const std::size_t at = static_cast<std::size_t>(r) * SCREEN_COLS * 2;
        if (shadow_valid && std::memcmp(shadow + at, screen_memory + at, SCREEN_COLS * 2) == 0)
            continue;
        draw_row(r);
        std::memcpy(shadow + at, screen_memory + at, SCREEN_COLS * 2);
        changed = true;
    }
    shadow_valid = true;

    uint16_t shape = screen_cursor_shape();
    // Bits 8 to 12 choose the form: 0x0607 has 6 there and gives a line (1), 0x0007 has 0 and
    // gives a block (2). With CURSOR_OFF set the result is 0, hidden.
    int want = shape & CURSOR_OFF ? 0 : ((shape >> 8) & 0x1F) < 6 ? 2 : 1;  // block or line
    int col = screen_cursor_col(), row = screen_cursor_row();
    if (!changed && want == shown_cursor && col == shown_col && row == shown_row) return;
    set_cursor_visibility(want);
    // The screen's cursor position counts from 1, ncurses from 0.
    move(row - 1, col - 1);
    shown_col = col;
    shown_row = row;
    refresh();
}

void terminal_stop() {
    if (!active) return;
    // While active is still true, since terminal_present does nothing afterwards; this shows the
    // last changes.
    terminal_present();
    active = false;
    if (input_fd >= 0) {
        pc_kbd_set_source(-1, nullptr);
        // Before close_files, which closes this descriptor together with in_file; a watch must end
        // while its descriptor is open.
        sleep_unwatch(input_fd);
        input_fd = -1;
    }
    curs_set(1);
    // Leaves screen mode before the last screen is printed as plain text, which would otherwise
    // land in the display being given up. The streams are closed last, as the printing and
    // delscreen come before.
    endwin();
    print_last_screen();
    delscreen(term_screen);
    release_winch();
    term_screen = nullptr;
    close_files();
}

bool terminal_active() {
    return active;
}

bool terminal_on_stderr() {
    // False once terminal_stop has run, even if standard error is a terminal.
    return active && isatty(STDERR_FILENO);
}
