// The port table: the three printer ports lpt1, lpt2, lpt3 (indexes 0, 1, 2), each
// with its printer name, printer state, queue of print data and its reservation by a
// client station. Its cells on the status screen are server/status_screen.h's.
//
// A port belongs to the station that last sent print data for it while that station
// keeps sending; ports_check_timeouts ends a reservation after RESERVE_TICKS of silence
// (never while the port is held back, may_receive 0), and balance_receive shares the
// receive permission among the reserved ports by the size of their backlogs.
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"
#include "proto/ports.h"

struct port_entry {
    char name[11];         // upper case, "---" without a name
    uint16_t ready;        // 1 ready, 0 not
    pkt_queue queue;       // print data, oldest first; the head is printing
    int16_t buffered;      // buffers in queue
    uint16_t active;       // 1 while reserved by owner
    uint16_t may_receive;  // receive permission, "+" / "-" in the rcv column
    uint8_t owner[6];      // zero when none
    int32_t last_seq;
    int32_t last_time;  // clock ticks when the owner was last heard
    uint32_t bytes_in;
};

extern port_entry port_table[PORT_COUNT];

int16_t ports_init(int argc, char** argv);
int16_t ports_check_timeouts();
void set_may_receive(int port, uint16_t flag);
int min_index3(int16_t a, int16_t b, int16_t c);
int max_index3(int16_t a, int16_t b, int16_t c);
void balance_receive();
