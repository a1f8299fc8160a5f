// The finished jobs a web page lists, newest last: those of this run and, read back from
// the job log at start-up, the last ones before it, HISTORY_MAX at most.
//
// The job log is read by its header line when it has one (the column names port,
// station, address, bytes, start/started, end/ended, result/outcome, reason, retries,
// pages, id, in any order; a header line further down holds for the lines after it),
// else in the columns the server has always written:
// port,station,address,name,bytes,start,end,result,retries. Times are read as
// "YYYY-MM-DD HH:MM:SS" in local time or ISO 8601 with a zone; a reason that ends
// "; kept as PATH.failed" gives the kept file of a failed job. Only the log's last
// HISTORY_READ_MAX bytes are read, so a log of years costs no start-up time.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t HISTORY_MAX = 1000;
inline constexpr std::size_t HISTORY_READ_MAX = 512 * 1024;

struct job_record {
    uint64_t id = 0;
    int port = 0;  // 0..2
    uint8_t address[6] = {};
    std::string station;  // its name, empty without one
    uint64_t bytes = 0;
    time_t start = 0;
    time_t end = 0;
    std::string outcome;  // printed, cancelled, failed, interrupted
    std::string reason;
    uint32_t retries = 0;
    std::optional<uint64_t> pages;
    std::string spool;  // the job's file where it is kept, for a reprint
};

// The id the next job gets: one above every id seen, read back or given.
uint64_t history_take_id();
void history_add(const job_record& r);
const std::deque<job_record>& history();
job_record* history_find(uint64_t id);

// Reads the log's records into the history; empty on success (a missing log is none).
// `columns`, when given, gets the header line in force at the log's end (empty without
// one): what the next line appended is read by.
std::string history_load(const std::string& path, std::string* columns = nullptr);
// The records of a log's text; `header` is its first line when the text does not start
// there. Lines that cannot be read are skipped.
std::vector<job_record> history_parse(std::string_view text, std::string_view header = {});
void history_reset();
