// The web interface's records, filled from the server's own state in its main thread.
#include "server/web_feed.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>

#include "lpt/lpt.h"
#include "net/pd.h"
#include "pc/screen.h"
#include "platform/attention.h"
#include "platform/clock_now.h"
#include "platform/service_log.h"
#include "platform/sleep.h"
#include "platform/terminal.h"
#include "printers/printer.h"
#include "proto/frame.h"
#include "proto/ports.h"
#include "proto/station_address.h"
#include "server/job_history.h"
#include "server/jobs.h"
#include "server/keys.h"
#include "server/main_loop.h"
#include "server/names.h"
#include "server/ports.h"
#include "server/reserve.h"
#include "server/shared_state.h"
#include "server/stations.h"
#include "server/status_screen.h"
#include "server/tally.h"
#include "web/http.h"

namespace {

std::string devices[PORT_COUNT];
std::string interface_name;
int buffer_total = 0;
bool ready = false;  // the web's descriptor was ready in the sleep
int64_t last_run_ms = 0;
constexpr int64_t WEB_WAIT_MAX_MS = 50;  // the web's longest wait behind frames
int64_t due_ms = -1;

void on_ready(int, short, void*) {
    ready = true;
}

void note(const std::string& line) {
    if (terminal_on_stderr()) return;
    log_printf(LOG_PRIORITY_WARNING, "server: %s", line.c_str());
}

// A printer's URI without what may stand before its host: a user and a password.
std::string shown_device(const std::string& dev) {
    std::size_t scheme = dev.find("://");
    if (scheme == std::string::npos) return dev;
    std::size_t host = scheme + 3;
    std::size_t path = dev.find('/', host);
    std::size_t at = dev.rfind('@', path == std::string::npos ? dev.size() : path);
    if (at == std::string::npos || at < host) return dev;
    return dev.substr(0, host) + dev.substr(at + 1);
}

web_station_ref ref(const uint8_t* a) {
    const node_entry* e = names_find(a);
    return {station_text(station_addr_at(a)), e ? e->name : ""};
}

web_job job_of(const job_record& r) {
    web_job j;
    j.id = r.id;
    j.port = r.port + 1;
    j.station = {station_text(station_addr_at(r.address)), r.station};
    j.bytes = r.bytes;
    j.printed = r.outcome == "printed" ? r.bytes : 0;
    j.pages = r.pages;
    j.started = r.start;
    j.ended = r.end;
    j.outcome = r.outcome;
    j.reason = r.reason;
    j.retries = r.retries;
    j.kept = !r.spool.empty() && access(r.spool.c_str(), F_OK) == 0;
    return j;
}

bool printing(int p, web_job& j) {
    job_view v;
    if (!jobs_printing(p, v)) return false;
    j.id = v.id;
    j.port = p + 1;
    j.station = ref(v.owner);
    j.bytes = v.bytes;
    j.printed = v.printed;
    j.started = v.start;
    return true;
}

void port_state(int p, web_port& out) {
    if (!reserve_has_printer(p)) {
        out.state = "off";
        out.reason = "no printer";
    } else if (port_table[p].ready == 1) {
        out.state = "on";
    } else if (lpt_paper_out(static_cast<uint16_t>(p))) {
        out.state = "paper out";
    } else if (int e = printer_errno(p)) {
        out.state = "error";
        out.reason = std::strerror(e);
    } else {
        out.state = "off";
        out.reason = printer_reason(p);
    }
}

web_status status() {
    web_status s;
    s.address = station_text(station_addr_at(station_address));
    // Asked once the driver is registered: the web listens before the driver is found.
    if (interface_name.empty() && driver_handle != 0) {
        pd_info info{};
        if (driver_info(&info) == 0 && info.driver_name) interface_name = info.driver_name;
    }
    s.interface = interface_name;
    s.buffers = buffer_total;
    s.free_buffers = free_count;
    s.load = shown_load();
    for (int p = 0; p < PORT_COUNT; ++p) {
        const port_entry& e = port_table[p];
        web_port& w = s.ports[p];
        w.port = p + 1;
        w.name = e.name;
        w.device = devices[p];
        port_state(p, w);
        if (e.active == 1) w.owner = ref(e.owner);
        w.buffered = e.buffered;
        w.received = e.bytes_in;
        web_job j;
        if (printing(p, j)) w.job = j;
    }
    // Before the screen is drawn there is no video_base yet; the screen is the colour one.
    const uint8_t* cells = video_base ? video_base : pc_video_segment(0xB800);
    for (std::size_t i = 0; i < s.screen.size(); ++i) s.screen[i] = cells[2 * i];
    return s;
}

std::vector<web_job> jobs(std::size_t max) {
    std::vector<web_job> out;
    for (int p = 0; p < PORT_COUNT; ++p) {
        web_job j;
        if (printing(p, j)) out.push_back(j);
    }
    const auto& h = history();
    for (auto it = h.rbegin(); it != h.rend() && out.size() < max + PORT_COUNT; ++it)
        out.push_back(job_of(*it));
    return out;
}

std::vector<web_station> stations() {
    std::vector<web_station> out;
    for (const station_record& r : stations_list()) {
        out.push_back({ref(r.address), r.first_seen, r.last_seen, r.jobs, r.bytes, r.queries});
    }
    return out;
}

web_metrics metrics() {
    web_metrics m;
    for (int p = 0; p < PORT_COUNT; ++p) {
        for (int e = 0; e < JOB_ENDS; ++e)
            m.jobs.push_back({p + 1, job_end_name(static_cast<job_end>(e)), tally.jobs[p][e]});
        m.bytes_printed[p] = tally.bytes_printed[p];
        m.printer_up[p] = reserve_has_printer(p) && port_table[p].ready == 1;
    }
    for (int k = 0; k < FRAME_KINDS; ++k)
        m.frames.push_back({frame_kind_name(static_cast<frame_kind>(k)), tally.received[k],
                            tally.refused[k]});
    m.hold_sent = tally.hold_sent;
    m.busy_sent = tally.busy_sent;
    m.free_buffers = free_count;
    m.stations = stations();
    return m;
}

web_result cancel(int port) {
    int p = port - 1;
    job_view v;
    bool any = port_table[p].queue.head != nullptr || jobs_printing(p, v);
    if (!any) return {409, "nothing to cancel on lpt" + std::to_string(port)};
    log_printf(LOG_PRIORITY_EVENT, "server: lpt%d: the job is cancelled from the web", port);
    operator_cancel(p, cancel_origin::web);
    return {200, "the job on lpt" + std::to_string(port) + " is cancelled"};
}

web_result reprint(uint64_t id) {
    job_record* r = history_find(id);
    if (!r) return {404, "no job " + std::to_string(id)};
    if (r->spool.empty() || access(r->spool.c_str(), F_OK) != 0)
        return {409, "the data of job " + std::to_string(id) + " is no longer kept"};
    uint64_t again = 0;
    std::string err;
    if (!jobs_reprint(r->port, r->spool, again, err)) return {409, err};
    log_printf(LOG_PRIORITY_EVENT, "server: job %llu is printed again from the web",
               static_cast<unsigned long long>(id));
    r->spool.clear();  // the new job has the file now
    return {200, "job " + std::to_string(id) + " is printed again as job " + std::to_string(again)};
}

// When web_run is next due by the clock; -1: not before its descriptor is ready.
int64_t web_due_ms() {
    int wait = web_wait_ms();
    return wait < 0 ? -1 : clock_now_ms() + wait;
}

// What the web shows moves with these; while something is in motion (a job, a
// reservation's timers, a printer to look at again) it may move with any pass.
struct change_marks {
    uint32_t screen = 0;
    uint64_t frames = 0;
    uint64_t last_job = 0;
    std::size_t jobs = 0;
    bool moving = false;
    bool operator==(const change_marks&) const = default;
};
change_marks marks_seen;
bool told = false;  // web_changed since the last web_run

change_marks marks_now() {
    change_marks m;
    m.screen = screen_generation();
    for (int k = 0; k < FRAME_KINDS; ++k) m.frames += tally.received[k] + tally.refused[k];
    const auto& h = history();
    m.last_job = h.empty() ? 0 : h.back().id;
    m.jobs = h.size();
    m.moving = main_loop_needs_ticks();
    return m;
}

// Called after each pass, before the loop sleeps: a change brings the web's push forward.
void look_for_changes() {
    if (told) return;  // the push to come looks at everything
    change_marks m = marks_now();
    if (m == marks_seen && !m.moving) return;
    marks_seen = m;
    web_changed();
    told = true;
    int64_t due = web_due_ms();
    if (due >= 0 && (due_ms < 0 || due < due_ms)) due_ms = due;
}

}  // namespace

bool web_feed_start(const web_listen& where, const std::string& token,
                    const char* const given[], int buffers, std::string& err) {
    for (int p = 0; p < PORT_COUNT; ++p) {
        if (given[p]) devices[p] = shown_device(given[p]);
        else devices[p] = bios_lpt_base[p] ? "/dev/parport" + std::to_string(p) : "none";
    }
    buffer_total = buffers;
    web_source src{status, jobs, stations, metrics, cancel, reprint, note};
    if (!web_start(where, token, src, web_limits{}, err)) return false;
    if (!sleep_watch(web_fd(), POLLIN, on_ready, nullptr, err)) {
        web_stop();
        return false;
    }
    due_ms = 0;
    return true;
}

void web_feed_pass() {
    if (!web_running()) return;
    int64_t now = clock_now_ms();
    if (!ready && (due_ms < 0 || now < due_ms)) return;
    // Frames first: a frame that came while this pass ran is answered before the web's
    // work, which costs the kernel's round of each connection (a hundred microseconds
    // and more): the next pass comes at once. The web waits so at most WEB_WAIT_MAX_MS.
    if (now - last_run_ms < WEB_WAIT_MAX_MS) {
        sleep_wait(0);
        if (attention.load()) return;
    }
    last_run_ms = now;
    ready = false;
    web_run();
    told = false;
    due_ms = web_due_ms();
}

int web_feed_wait_ms() {
    if (!web_running()) return -1;
    look_for_changes();
    if (ready) return 0;
    if (due_ms < 0) return -1;
    int64_t left = due_ms - clock_now_ms();
    return left <= 0 ? 0 : static_cast<int>(left);
}

void web_feed_stop() {
    if (!web_running()) return;
    sleep_unwatch(web_fd());
    web_stop();
}
