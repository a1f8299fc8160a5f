// Start-up and main loop of the server: the order of start-up and one pass of the loop.
#include "server/main_loop.h"

#include "console/conio.h"
#include "console/key_check.h"
#include "console/timer.h"
#include "lpt/lpt.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/std_output.h"
#include "platform/attention.h"
#include "platform/clock_now.h"
#include "platform/sleep.h"
#include "printers/printer.h"
#include "proto/frame.h"
#include "proto/ports.h"
#include "server/dispatch.h"
#include "server/driver_return.h"
#include "server/jobs.h"
#include "server/keys.h"
#include "server/later.h"
#include "server/names.h"
#include "server/notice.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/status_screen.h"
#include "server/stop.h"
#include "server/web_feed.h"

namespace {

int16_t busy_ports;
uint32_t idle_left_us;  // sleep not yet worth a whole count
int64_t last_pass_ns;   // when the last pass began; 0 before the first
constexpr int64_t SLEPT_THROUGH_NS = 1'000'000'000;

int16_t count_busy_ports() {
    int16_t n = 0;
    for (const port& e : port_table) n += e.buffered > 0;
    return n;
}

// One pass's contribution to `loop_count`: the sleep since the last pass in idle units,
// and never leaving the count at 0, which would hide the next snapshot.
void count_pass() {
    uint64_t us = uint64_t{idle_left_us} + sleep_time_take();
    uint64_t units = us / IDLE_UNIT_US;
    idle_left_us = static_cast<uint32_t>(us % IDLE_UNIT_US);
    uint16_t old = loop_count.load();
    uint16_t next;
    do {
        uint64_t sum = old + units;
        if (sum == 0) sum = 1;
        next = sum > UINT16_MAX ? UINT16_MAX : static_cast<uint16_t>(sum);
    } while (!loop_count.compare_exchange_weak(old, next));
}

void once_a_second(uint16_t last) {
    // The pass counts stay for the statistics; a loop that sleeps says nothing by them.
    if (last > loops_max && busy_ports == 0) loops_max = last;
    show_load(sleep_work_percent());
    ports_check_timeouts();
    loops_last_second.store(0);
    for (uint16_t p = 0; p < PORT_COUNT; ++p) {
        port& e = port_table[p];
        if (e.reset_countdown == 0) continue;
        if (--e.reset_countdown == 0) {
            lpt_init(p);
            e.ready = lpt_ready(p);
        }
    }
    busy_ports = count_busy_ports();
}

void track_status(uint16_t p) {
    port& e = port_table[p];
    int16_t left = print_left[p];
    bool progress = left != e.seen_left || left == 0 || (left == -1 && lpt_ready(p));
    if (progress) {
        e.seen_left = left;
        if (e.ready == 0) {
            show_status(p, status_word::on);
            e.ready = 1;
            e.out_shown = 0;
        }
    } else if (lpt_paper_out(p)) {
        if (e.out_shown == 0) {
            e.out_shown = 1;
            show_status(p, status_word::out);
        }
        e.ready = 0;
    } else {
        if (e.ready == 1 || e.out_shown == 1) {
            e.out_shown = 0;
            show_status(p, status_word::off);
        }
        e.ready = 0;
    }
}

void feed_job(int p) {
    if (print_left[p] > 0) return;
    port& e = port_table[p];
    if (print_ptr[p]) {
        pkt_buffer* done = nullptr;
        if (queue_get(&e.queue, &done)) {
            e.buffered--;
            show_buffered(p, e.buffered);
            buffer_release(done);
            show_free_count(free_count);
        }
        print_ptr[p] = nullptr;
    }
    if (e.queue.head && !jobs_feed(p)) {
        print_left[p] = -1;  // the printer still ends the last job: wait, do not spin
        return;
    }
    if (pkt_buffer* next = e.queue.head) {
        // Never more than the frame brought, whatever its len says.
        uint16_t len = frame_len(next->frame);
        uint16_t held = next->received > OFF_DATA ? next->received - OFF_DATA : 0;
        print_ptr[p] = next->frame + OFF_DATA;
        print_left[p] = static_cast<int16_t>(len < held ? len : held);
        show_printing_seq(p, frame_seq(next->frame));
    } else if (print_left[p] != -1) {
        print_left[p] = -1;
        busy_ports = count_busy_ports();
    }
}

// The ports' part of a pass: the jobs, each port's status, notice and next buffer, and
// the pump. Whether the pump finished a buffer that had bytes to send.
bool serve_ports() {
    jobs_pass();
    for (uint16_t p = 0; p < PORT_COUNT; ++p) {
        track_status(p);
        notice_printer(p, port_table[p].ready, port_table[p].out_shown);  // as the screen shows it
        feed_job(p);
    }
    bool sending[PORT_COUNT];
    for (int p = 0; p < PORT_COUNT; ++p) sending[p] = print_left[p] > 0;
    // The ports busy now, not as last counted: the one-port pump serves only the first
    // port with data, and a port that just got some would starve behind a printer that is
    // off (its data waits, shown off, until the next count).
    if (count_busy_ports() == 1) {
        lpt_pump_one();
    } else {
        lpt_pump_all();
    }
    for (int p = 0; p < PORT_COUNT; ++p)
        if (sending[p] && print_left[p] == 0) return true;
    return false;
}

}  // namespace

uint16_t load_percent(uint16_t max, uint16_t last) {
    // More than the idle mark happens only while a port is busy and the loop slept
    // waiting for its printer: nothing was lost to work.
    if (last >= max) return 0;
    return static_cast<uint16_t>((uint32_t{max} - last) * 100u / max);
}

void main_loop_reset() {
    notice_reset();
    for (port& e : port_table) {
        e.seen_left = 0;
        e.out_shown = 0;
    }
    busy_ports = 0;
    idle_left_us = 0;
    last_pass_ns = 0;
    sleep_time_take();
    driver_return_reset();
}

start_result server_start(int argc, char** argv, console_start_fn console_start) {
    main_loop_reset();
    if (!pd_find_driver()) {
        out_printf("No network driver available.\n");
        out_printf("Load with lanwake.");
        return {EXIT_NO_DRIVER, start_failure::no_driver, {"pd_find_driver", 0}};
    }
    // The screen keeps the messages' own form, without a line end; the log gets lines.
    if (!names_load("client.dat")) notice("Cannot open file client.dat");
    if (node_count >= MAX_NODES) notice("Only %d symbolic names allowed.", MAX_NODES);
    pool_fill(&free_list);
    if (console_start) console_start();
    cursor_hide();
    if (uint16_t err = screen_draw())
        return {EXIT_NO_INTERFACE, start_failure::no_interface, {"driver_info", err}};
    ports_init(argc, argv);
    free_count = queue_count(&free_list);
    port_quota = static_cast<int16_t>(free_count / PORT_COUNT);
    pd_failure refusal;
    if (!pd_open(SERVICE_TYPE_WORD, pd_receiver, &driver_handle, &refusal))
        return {EXIT_REFUSED, start_failure::refused, refusal};

    uint16_t length = 6;
    get_address(driver_handle, station_address, &length);
    show_handle(driver_handle);
    show_station_address(station_address);
    show_load_label();
    show_free_count(free_count);
    show_buffer_total(free_count);
    for (int p = 0; p < PORT_COUNT; ++p) show_buffered(p, port_table[p].buffered);
    timer_hook();
    lpt_load_ports();
    return {};
}

void main_loop_pass() {
    // Asleep a second or more, the loop looks at the printers first, as the passes it
    // slept through would have: a screen asked for now shows them as they are.
    int64_t now = clock_now_ns();
    if (last_pass_ns != 0 && now - last_pass_ns >= SLEPT_THROUGH_NS) {
        for (uint16_t p = 0; p < 3; ++p) track_status(p);
    }
    last_pass_ns = now;
    driver_return_pass();
    dispatch_frames();
    later_run();
    web_feed_pass();
    if (kbd_peek()) handle_key();
    // The stop comes before anything more is printed.
    if (server_stop_requested()) return;
    count_pass();
    if (uint16_t last = loops_last_second.load()) once_a_second(last);
    // A buffer the pump just finished goes back on the next pass, which follows at once:
    // its ports' part only, since nothing but the sleep brings frames, keys or requests
    // for the rest of it. What raised attention meanwhile is looked at first, and an empty
    // buffer (never pumped) still takes a pass of its own.
    if (serve_ports() && attention.load() == 0 && !server_stop_requested()) serve_ports();
}

bool main_loop_needs_ticks() {
    if (later_wait_ms() >= 0) return true;  // a NOT_FOUND reply waits for its moment
    if (printer_pending()) return true;
    for (int p = 0; p < PORT_COUNT; ++p) {
        const port_entry& e = port_table[p];
        if (e.active || reset_countdown[p] != 0) return true;    // the once-a-second block
        if (e.buffered > 0 || print_left[p] != -1) return true;  // printing: the load moves
        if (bios_lpt_base[p] != 0 && e.ready == 0) return true;  // a printer to look at again
    }
    return false;
}

int main_loop_wait_ms() {
    if (attention.load()) return 0;
    int wait = -1;
    for (int p = 0; p < PORT_COUNT; ++p) {
        if (print_left[p] == 0) return 0;  // a finished buffer to give back
        if (print_left[p] > 0 && lpt_status_port[p] != 0) wait = PRINTER_POLL_MS;
    }
    if (printer_pending()) wait = PRINTER_POLL_MS;  // a job's tail still gathered for its printer
    if (int g = printer_gather_wait_ms(); g >= 0 && (wait < 0 || g < wait)) wait = g;
    int later = later_wait_ms();
    if (later >= 0 && (wait < 0 || later < wait)) wait = later;
    if (int j = jobs_wait_ms(); j >= 0 && (wait < 0 || j < wait)) wait = j;
    if (int w = web_feed_wait_ms(); w >= 0 && (wait < 0 || w < wait)) wait = w;
    return wait;
}
