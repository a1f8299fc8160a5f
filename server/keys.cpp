// The operator's keys: cancel a port's job, show the byte counts, stop the server.
#include "server/keys.h"

#include "console/ticks.h"
#include "console/key_check.h"
#include "lpt/lpt.h"
#include "pc/bios_clock.h"
#include "platform/terminal.h"
#include "proto/frame.h"
#include "proto/ports.h"
#include "server/ports.h"
#include "server/requests.h"
#include "server/shared_state.h"
#include "server/status_screen.h"
#include "server/stop.h"

namespace {

// Key words: scan code high, character low.
constexpr uint16_t KEY_F1 = 0x3B00;
constexpr uint16_t KEY_F2 = 0x3C00;
constexpr uint16_t KEY_F3 = 0x3D00;
constexpr uint16_t KEY_F9 = 0x4300;
constexpr uint16_t KEY_F10 = 0x4400;
constexpr uint16_t KEY_YES_UPPER = 0x1559;
constexpr uint16_t KEY_YES_LOWER = 0x1579;

constexpr int16_t SHOW_TICKS = 36;    // ticks the byte counts stay, about two seconds
constexpr int32_t ANSWER_TICKS = 36;  // ticks the stop question waits for an answer
constexpr uint16_t RESET_SECONDS = 5;
constexpr uint16_t FORM_FEED = 12;

constexpr int BYTE_COUNTS_COLS = 63;  // blanks that clear the byte counts
constexpr int QUESTION_COLS = 49;     // blanks that clear the stop question

}  // namespace

void operator_cancel(int port, cancel_origin origin) {
    port_entry& e = port_table[port];
    if (e.queue.head) cancel_job(port, frame_src(e.queue.head->frame), origin);
    lpt_write_byte(static_cast<uint16_t>(port), FORM_FEED);
    reset_countdown[port] = RESET_SECONDS;
}

namespace {

void show_bytes_received() {
    const char* names[PORT_COUNT];
    uint32_t counts[PORT_COUNT];
    for (int p = 0; p < PORT_COUNT; ++p) {
        names[p] = port_table[p].name;
        counts[p] = port_table[p].bytes_in;
    }
    show_byte_counts(names, counts);
    // The loop stands still while it waits: what was written is shown first.
    terminal_present();
    wait_ticks(SHOW_TICKS);
    clear_operator_row(BYTE_COUNTS_COLS);
}

// The question while data is queued: true when the operator answered yes in time.
bool confirm_stop() {
    show_stop_question();
    terminal_present();
    uint32_t start = clock_ticks();
    // Sleeps a tick at a time rather than spinning; a key is seen within one tick.
    while (!kbd_peek() && ticks_since(start, clock_ticks()) < ANSWER_TICKS) pc_tick_sleep();
    clear_operator_row(QUESTION_COLS);
    if (!kbd_peek()) return false;
    uint16_t answer = kbd_read();
    return answer == KEY_YES_UPPER || answer == KEY_YES_LOWER;
}

void stop_key() {
    int queued = port_table[0].buffered + port_table[1].buffered + port_table[2].buffered;
    if (queued > 0 && !confirm_stop()) return;
    server_request_stop(stop_cause::key);
}

}  // namespace

void handle_key() {
    uint16_t key = kbd_read();
    if (key == KEY_F1 || key == KEY_F2 || key == KEY_F3) {
        operator_cancel((key - KEY_F1) >> 8, cancel_origin::operator_key);
    } else if (key == KEY_F9) {
        show_bytes_received();
    } else if (key == KEY_F10) {
        stop_key();
    }
}
