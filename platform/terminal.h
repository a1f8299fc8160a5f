// The real terminal: shows the 80 x 25 screen (pc/screen.h) and turns typed keys into
// BIOS key words for the keyboard buffer (pc/key_buffer.h).
//
// terminal_start takes over the terminal on standard output with ncurses: it shows the
// cells with their code page 437 glyphs as Unicode, never passing a control byte
// through, shows or hides the cursor per the cursor shape word, and registers the
// terminal's input with the keyboard and with sleep_wait. terminal_present brings the
// display up to date: it compares the screen with a copy of what it showed last and
// redraws only what changed, so calling it often costs nothing while nothing changes.
// The program calls it: the server after every pass of its main loop, before the loop
// may sleep, and before the waits of its keys. A terminal smaller than 80 x 25 shows
// "terminal too small: need 80x25, have WxH" instead, until it is made large enough
// again.
//
// Headless (asked for, or no terminal on standard output) the screen lives in memory
// only and no terminal is touched; terminal_present then does nothing.
//
// terminal_stop gives the terminal back: its modes restored, the cursor back, and the
// last screen printed below as text. A program calls it in its own end; an exit() from
// anywhere else still does it, as a safety net.
#pragma once

// Returns true when the screen is shown in the terminal, false when running headless
// (asked for, no terminal, or the terminal could not be set up: a line on stderr says
// why).
bool terminal_start(bool headless);
// Starts on a given terminal instead of stdin/stdout (`term`: its terminfo name); the
// terminal tests run it on a pseudo-terminal.
bool terminal_start_on(int in_fd, int out_fd, const char* term);
void terminal_present();
void terminal_stop();
bool terminal_active();
// Whether standard error is a terminal while the screen is shown: most likely the one it
// is drawn on, where a line would break it up.
bool terminal_on_stderr();
