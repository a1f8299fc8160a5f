// Print jobs: where a station's print begins and ends, its bytes in the spool before
// the ACK, and the log line when the printer is done with it.
//
// The protocol has no job of its own. A job begins with the first byte of print data
// after a station took the port, and ends when the first of these comes: the port's
// reservation ended (the owner's empty frame plus 36 ticks, 560 ticks of silence, a
// take-over) and every byte was fed; the port had no data for its idle time; a cancel.
// Each job is named "lptN from NAME (ADDRESS)" by client.dat ("lptN from ADDRESS" for
// a station without a name).
//
// The hooks, called by the port table and the dispatcher:
//   jobs_accept  before a frame's ACK: appends its data to the job's spool file; false
//                when the spool cannot take it (the frame then gets HOLD, not ACK);
//   jobs_feed    before the main loop hands a queued frame to the printer: false while
//                the printer still finishes the previous job;
//   jobs_cancel  a station's cancel on a port;
//   jobs_pass    once a main loop pass: job ends, idle times, restored jobs;
//   jobs_restore at start-up, after the port table is set up: what a previous run
//                acknowledged and did not print is put first in each port's line.
// Until jobs_open is called the hooks do nothing (the unit tests' servers).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// Opens the spool directory (empty: the default one) and the CSV job log (empty: none).
// False with `err` set ("spool: mkdir /x: Permission denied") when either cannot be used.
bool jobs_open(const std::string& spool_dir, const std::string& job_log, std::string& err);
// Undoes jobs_open: the job log and the spool's lock closed, every port's line of jobs
// dropped (their spool files stay), the hooks doing nothing again.
void jobs_close();
// The server stops: every job not done is logged as interrupted (its spool file stays,
// and the next run prints the rest).
void jobs_stop();

bool jobs_accept(int port, const uint8_t* src, uint32_t seq, const uint8_t* data, uint16_t len);
bool jobs_feed(int port);
// Who cancels: an F key on the server, the station's CANCEL request, the web interface.
enum class cancel_origin : uint8_t { operator_key, station, web };
// "by the operator", "by the station", "from the web": the reason in the job's log line.
const char* cancel_origin_text(cancel_origin o);
// True when a job of the station was on the port (taking data or printing).
bool jobs_cancel(int port, const uint8_t* src, cancel_origin origin);
// A print-data frame of the port's owner came, whether it is taken or held back: its
// job's idle time starts again, since a station the server holds back is not silent.
void jobs_heard(int port, const uint8_t* src);
void jobs_pass();
void jobs_restore();
// How long the main loop may sleep while a job waits for an end that only time brings
// (its reservation's, its idle time's); -1 when none does.
int jobs_wait_ms();

// The job a port is on (printing, or taking data before it prints): false when none.
struct job_view {
    uint64_t id = 0;
    uint8_t owner[6] = {};
    uint64_t bytes = 0;    // received
    uint64_t printed = 0;  // taken by the printer
    time_t start = 0;
};
bool jobs_printing(int port, job_view& v);

// A kept job's spool file at `path` printed again, whole, as a new job `id` on `port`,
// which must have no job now. False with `err`. The file goes once it is printed.
bool jobs_reprint(int port, const std::string& path, uint64_t& id, std::string& err);
