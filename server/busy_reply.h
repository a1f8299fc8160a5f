// A BUSY reply that carries a text for the station's screen.
#pragma once

#include <cstdint>

struct pkt_buffer;

// Answers the request in `request` with BUSY and the formatted text, cut to the frame;
// send_pkt's result.
uint16_t reply_busy_text(const pkt_buffer* request, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
