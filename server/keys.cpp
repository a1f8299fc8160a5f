// The operator's keys: cancel a port's job, show the byte counts, stop the server.
#include "server/keys.h"

#include "console/clock.h"
#include "console/conio.h"
#include "console/keyboard.h"
#include "lpt/lpt.h"
#include "pc/clock.h"
#include "pc/out.h"
#include "proto/frame.h"
#include "server/globals.h"
#include "server/ports.h"
#include "server/requests.h"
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

constexpr int OPERATOR_ROW = 15;
constexpr int16_t SHOW_TICKS = 36;    // ticks the byte counts stay, about two seconds
constexpr int32_t ANSWER_TICKS = 36;  // ticks the stop question waits for an answer
constexpr uint16_t RESET_SECONDS = 5;
constexpr uint16_t FORM_FEED = 12;

const char* const QUESTION = "There are still running jobs. Terminate  (y/n) ? ";

void write_blanks(int n) {
    con_goto(1, OPERATOR_ROW);
    out_printf("%*s", n, "");
}

void cancel_key(int port) {
    port_entry& e = port_table[port];
    if (e.queue.head) cancel_job(port, frame_src(e.queue.head->frame));
    lpt_write_byte(static_cast<uint16_t>(port), FORM_FEED);
    reset_countdown[port] = RESET_SECONDS;
}

void show_bytes_received() {
    con_goto(1, OPERATOR_ROW);
    out_printf("  Bytes received   %s: %lu     %s: %lu     %s: %lu", port_table[0].name,
               static_cast<unsigned long>(port_table[0].bytes_in), port_table[1].name,
               static_cast<unsigned long>(port_table[1].bytes_in), port_table[2].name,
               static_cast<unsigned long>(port_table[2].bytes_in));
    wait_ticks(SHOW_TICKS);
    write_blanks(63);
}

// The question while data is queued: true when the operator answered yes in time.
bool confirm_stop() {
    con_goto(1, OPERATOR_ROW);
    out_printf("%s", QUESTION);
    uint32_t start = clock_ticks();
    // Sleeps a tick at a time rather than spinning; a key is seen within one tick.
    while (!kbd_peek() && ticks_since(start, clock_ticks()) < ANSWER_TICKS) pc_tick_sleep();
    write_blanks(49);
    if (!kbd_peek()) return false;
    uint16_t answer = kbd_read();
    return answer == KEY_YES_UPPER || answer == KEY_YES_LOWER;
}

void stop_key() {
    int queued = port_table[0].buffered + port_table[1].buffered + port_table[2].buffered;
    if (queued > 0 && !confirm_stop()) return;
    server_request_stop();
}

}  // namespace

void handle_key() {
    uint16_t key = kbd_read();
    if (key == KEY_F1 || key == KEY_F2 || key == KEY_F3) {
        cancel_key((key - KEY_F1) >> 8);
    } else if (key == KEY_F9) {
        show_bytes_received();
    } else if (key == KEY_F10) {
        stop_key();
    }
}
