// The port table: set-up from the command line, reservation time-outs and the sharing
// of the receive permission among the reserved ports.
#include "server/ports.h"

#include <cstring>

#include "console/ticks.h"
#include "lpt/lpt.h"
#include "net/pd_helpers.h"
#include "proto/ports.h"
#include "server/jobs.h"
#include "server/outside_text.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

port port_table[PORT_COUNT];

namespace {

void set_name(port_entry& e, int argc, char** argv, int index) {
    std::strcpy(e.name, "---");
    if (argc <= index + 1 || argv[index + 1] == nullptr) return;
    // One character more than a name holds, so that "NUL" is told from "NULL...".
    char upper[PRINTER_NAME_MAX + 2];
    std::strncpy(upper, argv[index + 1], sizeof upper - 1);
    upper[sizeof upper - 1] = '\0';
    str_upper(upper);
    if (std::strcmp(upper, "NUL") == 0) return;
    upper[PRINTER_NAME_MAX] = '\0';
    std::strcpy(e.name, upper);
}

}  // namespace

int16_t ports_init(int argc, char** argv) {
    for (int p = 0; p < PORT_COUNT; ++p) {
        port_entry& e = port_table[p];
        e.queue.head = nullptr;
        e.queue.tail = nullptr;
        std::memset(e.owner, 0, sizeof e.owner);
        set_name(e, argc, argv, p);
        lpt_init(static_cast<uint16_t>(p));
        e.last_seq = 0;
        int32_t start = static_cast<int32_t>(clock_ticks()) - RESERVE_TICKS;
        if (start < 0) start += static_cast<int32_t>(TICKS_PER_DAY);
        e.last_time = start;
        e.buffered = 0;
        e.active = 0;
        e.may_receive = 1;
        e.bytes_in = 0;
        show_printer_name(p, e.name);
        e.ready = lpt_ready(static_cast<uint16_t>(p));
        show_status(p, e.ready == 1 ? status_word::on : status_word::off);
    }
    jobs_restore();
    return ports_check_timeouts();
}

int16_t ports_check_timeouts() {
    bool ended = false;
    for (int p = 0; p < PORT_COUNT; ++p) {
        port_entry& e = port_table[p];
        if (e.may_receive == 0) {
            // Only a reservation is kept alive: a free port held back would otherwise
            // refuse every station as busy for a node of address zero.
            if (e.active == 1) e.last_time = static_cast<int32_t>(clock_ticks());
            if (free_count > static_cast<uint16_t>(port_quota)) set_may_receive(p, 1);
        }
        int32_t elapsed = ticks_since(static_cast<uint32_t>(e.last_time), clock_ticks());
        if (e.active == 1 && elapsed >= RESERVE_TICKS) {
            e.active = 0;
            std::memset(e.owner, 0, sizeof e.owner);
            show_no_owner(p);
            ended = true;
        }
    }
    if (ended) balance_receive();
    return static_cast<int16_t>(port_table[0].active + port_table[1].active + port_table[2].active);
}

void set_may_receive(int port, uint16_t flag) {
    port_entry& e = port_table[port];
    if (e.may_receive == flag) return;
    e.may_receive = flag;
    show_receive_mark(port, flag);
}

int min_index3(int16_t a, int16_t b, int16_t c) {
    if (a <= b && a <= c) return 0;
    if (b <= a && b <= c) return 1;
    return 2;
}

int max_index3(int16_t a, int16_t b, int16_t c) {
    if (a >= b && a >= c) return 0;
    if (b >= a && b >= c) return 1;
    return 2;
}

void balance_receive() {
    int16_t n = ports_check_timeouts();
    int16_t b0 = port_table[0].buffered;
    int16_t b1 = port_table[1].buffered;
    int16_t b2 = port_table[2].buffered;
    int lo = min_index3(b0, b1, b2);
    int hi = max_index3(b0, b1, b2);
    // Equal backlogs leave no port with more or less than another, so none is held back.
    if (b0 == b1 && b1 == b2) n = 0;
    int mid = 3 - lo - hi;
    if (n == PORT_COUNT) {
        set_may_receive(lo, 1);
        set_may_receive(hi, 0);
        set_may_receive(mid, 0);
    } else if (n == 2) {
        set_may_receive(lo, 1);
        set_may_receive(hi, 0);
        set_may_receive(mid, 1);
    } else {
        set_may_receive(0, 1);
        set_may_receive(1, 1);
        set_may_receive(2, 1);
    }
}
