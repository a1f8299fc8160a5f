// --only-known: print data and cancels from stations that client.dat does not list are
// refused with BUSY, since raw Ethernet tells nothing about who really sent a frame.
// Queries and screen requests are answered for everyone. Off by default.
#pragma once

#include "net/pkt_buffer.h"

extern bool only_known;

// Whether the request in `buffer` must be refused as a stranger's: then the refusal is
// sent, the message line says so and the buffer is given back.
bool refuse_stranger(pkt_buffer* buffer);
