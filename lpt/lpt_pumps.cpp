// The two output pumps: all ports a byte each per pass, or one port streamed.
#include <algorithm>
#include <cstddef>

#include "lpt/lpt.h"
#include "platform/attention.h"
#include "printers/printer.h"

namespace {

constexpr uint8_t READY_BITS = 0x90;  // not busy and selected
constexpr uint8_t STROBE_ON = 0x0D;
constexpr uint8_t STROBE_OFF = 0x0C;

// The pumps find each port once from its status address; data is one below, control
// one above.
int port_at(uint16_t status_port) {
    return printer_at(status_port, 1);
}

bool ready(int port) {
    return (printer_status_in(port) & READY_BITS) == READY_BITS;
}

constexpr int16_t SAME_PASSES = 256;  // passes made at once at most

// How many passes from here would all go alike: every port with data to send has a
// gathering printer with room, or is one of `busy` (gathering, its block full, found not
// ready by the last pass), and none finishes before the last of them. Those passes give
// each port with room the same number of bytes and the busy ones none, so they are made
// at once; the busy ones are looked at again in the pass after them. A port that waits
// for its device thus costs one status read per run of passes, not one per byte of the
// others.
int16_t same_passes(const int16_t left[PORT_COUNT], const int port[PORT_COUNT], unsigned busy) {
    int16_t k = SAME_PASSES;
    bool any = false;
    for (int i = 0; i < PORT_COUNT; ++i) {
        if (left[i] < 0) continue;
        if (left[i] == 0 || port[i] < 0) return 0;
        if (busy & (1u << i)) continue;
        std::size_t room = printer_room(port[i]);
        if (room == 0) return 0;
        k = std::min<int16_t>(k, std::min<std::size_t>(room, left[i]));
        any = true;
    }
    return any ? k : 0;
}

bool attention_low() {
    return (attention.load(std::memory_order_relaxed) & 0xFF) != 0;
}

}  // namespace

void lpt_pump_all() {
    int16_t left[PORT_COUNT] = {print_left[0], print_left[1], print_left[2]};
    uint8_t* ptr[PORT_COUNT] = {print_ptr[0], print_ptr[1], print_ptr[2]};
    int port[PORT_COUNT] = {port_at(lpt_status_port[0]), port_at(lpt_status_port[1]),
                   port_at(lpt_status_port[2])};
    printer_wait_state w;
    unsigned busy = 0;
    for (;;) {
        if (int16_t k = same_passes(left, port, busy); k > 1) {
            for (int i = 0; i < PORT_COUNT; ++i) {
                if (left[i] < 0 || (busy & (1u << i))) continue;
                printer_take(port[i], ptr[i], k);
                ptr[i] += k;
                left[i] = static_cast<int16_t>(left[i] - k);
            }
            busy = 0;
            if (attention_low()) break;
            continue;
        }
        unsigned waiting = 0;
        busy = 0;
        bool sent = false;
        bool finished = false;
        for (int i = 0; i < PORT_COUNT; ++i) {
            if (left[i] < 0) continue;
            if (left[i] == 0) {
                finished = true;
                break;
            }
            if (port[i] >= 0 && printer_take_one(port[i], *ptr[i])) {
                // taken as the registers would have taken it
            } else if (port[i] < 0 || !ready(port[i])) {
                waiting |= 1u << i;
                if (port[i] >= 0 && printer_full(port[i])) busy |= 1u << i;
                continue;
            } else {
                printer_data_out(port[i], *ptr[i]);
                printer_control_out(port[i], STROBE_ON);
                printer_control_out(port[i], STROBE_OFF);
            }
            ++ptr[i];
            --left[i];
            sent = true;
        }
        if (finished) break;
        if (left[0] == -1 && left[1] == -1 && left[2] == -1) break;
        if (attention_low()) break;
        // A pass that sent nothing waits for a printer instead of spinning.
        if (sent) {
            w = printer_wait_state{};
        } else {
            printer_wait(waiting, w);
        }
    }
    for (int i = 0; i < PORT_COUNT; ++i) {
        print_left[i] = left[i];
        print_ptr[i] = ptr[i];
    }
    printer_flush();
}

void lpt_pump_one() {
    int i = 0;
    while (i < PORT_COUNT && !(print_left[i] > 0 && lpt_status_port[i] != 0)) ++i;
    int port = i < PORT_COUNT ? port_at(lpt_status_port[i]) : -1;
    if (port < 0) {
        printer_flush();  // a job's tail may still be gathered
        return;
    }
    int16_t left = print_left[i];
    uint8_t* ptr = print_ptr[i];
    while (left > 0) {
        if (std::size_t n = printer_take(port, ptr, static_cast<std::size_t>(left))) {
            ptr += n;
            left = static_cast<int16_t>(left - n);
            continue;
        }
        printer_data_out(port, *ptr);
        if (!ready(port)) {
            printer_wait_state w;
            do {
                // The byte stays on the data lines; the next call writes it again.
                if (attention_low()) goto stop;
                printer_wait(1u << i, w);
            } while (!ready(port));
        }
        printer_control_out(port, STROBE_ON);
        printer_control_out(port, STROBE_OFF);
        ++ptr;
        --left;
    }
stop:
    print_left[i] = left;
    print_ptr[i] = ptr;
    printer_flush();
}
