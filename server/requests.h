// Query, cancel and screen requests.
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"

void serve_query(pkt_buffer* buffer);
uint16_t reply_query(pkt_buffer* buffer);
void serve_cancel(pkt_buffer* buffer);
void cancel_job(int port, const uint8_t* address);
void serve_screen_request(pkt_buffer* buffer);
uint16_t reply_screen(pkt_buffer* buffer);
