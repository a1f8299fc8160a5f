// Lines on a log stream (standard error where nobody watches the screen) for what the
// operator must learn without looking: the start-up's messages and every change of a
// printer's state.
#pragma once

#include <cstdint>
#include <cstdio>

// nullptr: no log (the default). Each line starts with `prefix`.
void notice_log(std::FILE* stream, const char* prefix = "");

// One line: the text as formatted and a line end.
void notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Called on every pass with the port's state as the screen shows it; a state that
// differs from the one last told and has held for a moment is told as one line:
// "lpt1 (HP): off", "... out of paper", "... error: <errno text>", "... on".
void notice_printer(int port, uint16_t ready, uint16_t paper_out);

// The told states back to unknown (tests, a new start).
void notice_reset();
