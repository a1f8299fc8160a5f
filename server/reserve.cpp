// The reserve of free buffers that print data may not take, and the refusal of print
// data for a port without a printer.
#include "server/reserve.h"

#include "proto/frame.h"
#include "proto/ports.h"
#include "server/busy_reply.h"
#include "server/ports.h"
#include "server/shared_state.h"

namespace {

// Of the quota, the part kept for queries, screen requests and cancels: 16 of 300
// buffers, none in a pool too small to spare any.
constexpr int16_t REQUEST_SHARE = 6;

}  // namespace

void reserve_set_printer(int port, bool has) {
    if (port >= 0 && port < PORT_COUNT) port_table[port].has_printer = has;
}

bool reserve_has_printer(int port) {
    return port >= 0 && port < PORT_COUNT && port_table[port].has_printer;
}

uint16_t reserve_for(int port) {
    int32_t half = port_quota / 2;
    int32_t keep = port_quota / REQUEST_SHARE;
    for (int q = 0; q < PORT_COUNT; ++q) {
        if (q == port || !port_table[q].has_printer) continue;
        int32_t lacks = half - port_table[q].buffered;
        if (lacks > 0) keep += lacks;
    }
    return static_cast<uint16_t>(keep);
}

bool reserve_holds(int port, uint16_t len) {
    // The dispatcher has already counted the frame's own buffer as taken.
    return len != 0 && free_count < reserve_for(port);
}

uint16_t reply_no_printer(pkt_buffer* buffer) {
    int port = frame_cmd(buffer->frame);
    return reply_busy_text(buffer, "Port lpt%d (%s) has no printer.", port + 1,
                           port_table[port].name);
}
