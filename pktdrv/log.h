// The driver's one-line messages on standard error, at most a few a second so that a
// flood of bad frames cannot flood the log.
#pragma once

#include <string>

#include "platform/service_log.h"

// As a service each line starts with its priority (platform/service_log.h): a warning unless said.
void log_line(const std::string& text, log_priority p = LOG_PRIORITY_WARNING);
// "<call>: <errno text>", an error.
void log_error(const char* call, int err);
