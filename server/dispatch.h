// The request dispatcher: answers every received frame.
#pragma once

#include "net/pkt_buffer.h"

void dispatch_frames();
void serve_print_data(pkt_buffer* buffer);
void renew_last_time(int port, uint16_t len);
uint16_t reply_ack(pkt_buffer* buffer);
uint16_t reply_hold(pkt_buffer* buffer);
uint16_t reply_busy(pkt_buffer* buffer);
