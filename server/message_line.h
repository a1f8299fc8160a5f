// The message line: row 13 from column 20 (its cells are server/status_screen.h's), one
// message about the last notable request.
//
// A message is written in pieces, as the request handlers compose it:
//
//   message_line_begin();                      cursor to column 20 of row 13
//   message_line_addr(src);                    a station address, 17 characters
//   message_line_put(" (%s)", name);           formatted text
//   message_line_done();                       the message is complete
//
// Pieces are written at once, but never past column 79: column 80 holds the frame, and
// a longer message is cut there. Control bytes in the text (names come from frames and
// from client.dat) show as "?". When a log stream is set (the headless server sets
// standard error), message_line_done writes the whole message there as one line
// without its trailing blanks.
#pragma once

#include <cstdint>
#include <cstdio>

// nullptr: no log (the default). Each logged line starts with `prefix`.
void message_line_log(std::FILE* stream, const char* prefix = "");

void message_line_begin();
void message_line_put(const char* format, ...) __attribute__((format(printf, 1, 2)));
void message_line_addr(const uint8_t* address);
// `to_log` false: the screen only (a message repeated many times is logged once).
void message_line_done(bool to_log = true);
// A line for the log stream only, with its prefix.
void message_line_note(const char* format, ...) __attribute__((format(printf, 1, 2)));
