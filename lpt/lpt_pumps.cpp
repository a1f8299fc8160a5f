// The two output pumps: all ports a byte each per pass, or one port streamed.
#include "lpt/lpt.h"
#include "pc/attention.h"
#include "pc/printer.h"

namespace {

constexpr uint8_t READY_BITS = 0x90;  // not busy and selected
constexpr uint8_t STROBE_ON = 0x0D;
constexpr uint8_t STROBE_OFF = 0x0C;

bool ready(uint16_t status_port) {
    return (pc_inb(status_port) & READY_BITS) == READY_BITS;
}

void send(uint16_t status_port, uint8_t byte) {
    pc_outb(status_port - 1, byte);
    pc_outb(status_port + 1, STROBE_ON);
    pc_outb(status_port + 1, STROBE_OFF);
}

bool attention_low() {
    return (attention.load(std::memory_order_relaxed) & 0xFF) != 0;
}

}  // namespace

void lpt_pump_all() {
    int16_t left[3] = {print_left[0], print_left[1], print_left[2]};
    uint8_t* ptr[3] = {print_ptr[0], print_ptr[1], print_ptr[2]};
    printer_wait_state w;
    for (;;) {
        unsigned waiting = 0;
        bool sent = false;
        bool finished = false;
        for (int i = 0; i < 3; ++i) {
            if (left[i] < 0) continue;
            if (left[i] == 0) {
                finished = true;
                break;
            }
            uint16_t sp = lpt_status_port[i];
            if (sp == 0 || !ready(sp)) {
                waiting |= 1u << i;
                continue;
            }
            send(sp, *ptr[i]);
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
    for (int i = 0; i < 3; ++i) {
        print_left[i] = left[i];
        print_ptr[i] = ptr[i];
    }
    printer_flush();
}

void lpt_pump_one() {
    int i = 0;
    while (i < 3 && !(print_left[i] > 0 && lpt_status_port[i] != 0)) ++i;
    if (i == 3) return;
    uint16_t sp = lpt_status_port[i];
    int16_t left = print_left[i];
    uint8_t* ptr = print_ptr[i];
    while (left > 0) {
        pc_outb(sp - 1, *ptr);
        if (!ready(sp)) {
            printer_wait_state w;
            do {
                // The byte stays on the data lines; the next call writes it again.
                if (attention_low()) goto stop;
                printer_wait(1u << i, w);
            } while (!ready(sp));
        }
        pc_outb(sp + 1, STROBE_ON);
        pc_outb(sp + 1, STROBE_OFF);
        ++ptr;
        --left;
    }
stop:
    print_left[i] = left;
    print_ptr[i] = ptr;
    printer_flush();
}
