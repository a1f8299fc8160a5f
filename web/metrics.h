// The Prometheus text exposition (version 0.0.4) of web/view.h's counters: one prefix,
// base units, a HELP and TYPE line before each family.
#pragma once

#include <string>

#include "web/view.h"

inline constexpr const char* METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8";

std::string metrics_text(const web_metrics& m, const web_status& s);
