// The JSON documents of the web interface, rendered from the records of web/view.h.
//
//   /api/status    {"address", "interface", "buffers", "free_buffers", "load",
//                   "ports": [{"port", "name", "device", "state", "reason",
//                              "owner": {"address", "name"} | null, "buffered",
//                              "received", "job": JOB | null}], "screen": [25 rows]}
//   /api/jobs      {"jobs": [JOB, ...]}, newest first
//   /api/stations  {"stations": [{"address", "name", "first_seen", "last_seen", "jobs",
//                                 "bytes", "queries"}]}
//   JOB            {"id", "port", "station": {"address", "name"}, "bytes", "printed",
//                   "pages" | null, "started", "ended" | null, "outcome", "reason",
//                   "retries", "kept"}
//
// Times are ISO 8601 in local time with the zone's offset; names that are not valid
// UTF-8 (client.dat is a DOS file) are read as code page 437.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "web/view.h"

std::string status_json(const web_status& s);
std::string jobs_json(const std::vector<web_job>& jobs);
std::string stations_json(const std::vector<web_station>& stations);
// One JOB or one station of the lists, and the lists made of such texts: the lists above
// are these pieces joined, so pieces rendered once can be joined again.
std::string job_json(const web_job& j);
std::string station_json(const web_station& s);
std::string jobs_json_of(const std::vector<const std::string*>& jobs);
std::string stations_json_of(const std::vector<const std::string*>& stations);
// {"message": TEXT}: the answer to a change.
std::string message_json(const std::string& text);

// "2026-12-25T18:02:03+01:00".
std::string iso_time(int64_t seconds);
// The screen's rows as UTF-8, code page 437 glyphs, trailing blanks kept.
std::vector<std::string> screen_rows(const web_status& s);
