// The priority prefixes of the service's log lines.
#include "platform/service_log.h"

namespace {
bool enabled = false;
}  // namespace

void service_log_enable(bool on) {
    enabled = on;
}

const char* log_prefix(log_priority p) {
    if (!enabled) return "";
    switch (p) {
        case LOG_PRIORITY_ERROR:
            return "<3>";
        case LOG_PRIORITY_WARNING:
            return "<4>";
        case LOG_PRIORITY_EVENT:
            return "<6>";
    }
    return "";
}
