// Query, cancel and screen requests.
#pragma once

#include <cstdint>

#include "net/pkt_buffer.h"
#include "server/jobs.h"

void serve_query(pkt_buffer* buffer);
uint16_t reply_query(pkt_buffer* buffer);
void serve_cancel(pkt_buffer* buffer);
// The one cancel of a station's job on port 0..2, whoever asks (`origin`): its job and
// queued data go; when any of it was there, its reservation of the port ends too, and
// the rest of that job is refused (true). False: nothing of the station's was there.
bool cancel_job(int port, const uint8_t* address, cancel_origin origin);
void serve_screen_request(pkt_buffer* buffer);
uint16_t reply_screen(pkt_buffer* buffer);
