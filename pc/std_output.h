// The programs' standard output stream.
//
// Every text the system writes "to standard output" goes through here: in `server` it
// lands on the console screen at the cursor, in `lanhalt` and the tools on the
// process's stdout, in tests wherever the test wants to read it back.
#pragma once

#include <cstddef>

using out_sink = void (*)(const char* text, std::size_t n);

// Sends all further output to `sink`; nullptr restores the process's stdout.
void out_set_sink(out_sink sink);

void out_write(const char* text, std::size_t n);
// Writes a line end to the process's stdout when the last text written there did not end
// its line; nothing while a sink takes the output.
void out_end_line();
// Puts `prefix` in front of every line written to the process's stdout from now on
// ("" for none): the journal's priority where stdout is the journal.
void out_set_line_prefix(const char* prefix);
int out_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));
