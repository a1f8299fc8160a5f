// Log lines for the journal. Run as a service (no terminal on standard error), each
// line on standard error starts with its syslog priority, "<3>" for an error, "<4>" for
// a warning, "<6>" for an event, which journald reads as the line's priority and drops.
// Elsewhere lines stay plain.
#pragma once

enum log_priority { LOG_PRIORITY_ERROR = 3, LOG_PRIORITY_WARNING = 4, LOG_PRIORITY_EVENT = 6 };

// Turns the prefixes on or off (off at program start).
void service_log_enable(bool on);

// "<N>" while enabled, else "".
const char* log_prefix(log_priority p);
