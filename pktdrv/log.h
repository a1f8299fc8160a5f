// The driver's one-line messages on standard error, at most a few a second so that a
// flood of bad frames cannot flood the log.
#pragma once

#include <string>

void log_line(const std::string& text);
// "<call>: <errno text>".
void log_error(const char* call, int err);
