// Log lines for the journal. Where standard error is a stream of the journal ($JOURNAL_STREAM
// names its device and inode, as systemd sets it for a service), every line on standard
// error starts with its syslog priority, "<3>" for an error, "<4>" for a warning, "<6>"
// for an event, which journald reads as the line's priority and drops. Elsewhere (a
// terminal, a file, a pipe) lines stay plain.
#pragma once

#include <cstdarg>

enum log_priority { LOG_PRIORITY_ERROR = 3, LOG_PRIORITY_WARNING = 4, LOG_PRIORITY_EVENT = 6 };

// True when $JOURNAL_STREAM ("DEVICE:INODE") names the file open on `fd`.
bool journal_stream_is(int fd);

// Turns the prefixes on or off (off at program start).
void service_log_enable(bool on);

// "<N>" while enabled, else "".
const char* log_prefix(log_priority p);
// "<N>" always.
const char* journal_prefix(log_priority p);

// One line on standard error: the prefix, the text, a line end, written at once. A line
// the program left open on its standard output is ended first (pc/std_output.h), so that
// where both streams go to one place the log line starts on a line of its own.
void log_printf(log_priority p, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vprintf(log_priority p, const char* format, va_list ap);
