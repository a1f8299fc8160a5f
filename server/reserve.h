// The buffers that print data may not take, so that one printer that takes no bytes
// never starves the others or the requests.
//
// A print-data frame that carries bytes is held back (HOLD, the client sends it again
// later) when taking its buffer would leave fewer free buffers than the reserve of the
// other ports and the requests: a few buffers for queries, screen requests and cancels,
// and for each other port with a printer what it lacks of half its share (port_quota /
// 2, the backlog at which a held-back port is made to wait). A port can therefore never
// take the buffers that another port needs to reach half its share, whatever its own
// printer does; while every printer keeps up with its client the queues stay short and
// the reserve is never reached.
//
// A port configured without a printer (`none`) refuses print data with BUSY: nothing
// acknowledged there could ever print.
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"

// Whether port 0-2 has a printer; every port has one until told otherwise at start-up.
void reserve_set_printer(int port, bool present);
bool reserve_has_printer(int port);

// The free buffers that print data for `port` must leave.
uint16_t reserve_for(int port);

// Whether print data for `port` carrying `len` bytes must wait for buffers.
bool reserve_holds(int port, uint16_t len);

// The BUSY reply that says the port named by the request's cmd has no printer.
uint16_t reply_no_printer(pkt_buffer* buffer);
