// A server's state as the web sees it, with values unlike any default.
#pragma once

#include <cstring>

#include "web/view.h"

// The job belongs to port 2 and is still printing: 12000 of 30000 bytes are out, and the end time
// is left at its default.
inline web_job sample_job() {
    web_job j;
    j.id = 77;
    j.port = 2;
    j.station = {"02:00:00:00:00:b7", "beta"};
    j.bytes = 30000;
    j.printed = 12000;
    j.started = 1766685600;  // 2025-12-25 18:00:00 UTC
    return j;
}

// Index 1 is port 2, so its owner, its byte count and its job all agree with sample_job.
inline web_status sample_status() {
    web_status s;
    s.address = "02:00:00:00:00:5e";
    s.interface = "DIX Ethernet";
    s.buffers = 222;
    s.free_buffers = 190;
    s.load = 7;
    for (int p = 0; p < WEB_PORTS; ++p) {
        s.ports[p].port = p + 1;
        s.ports[p].name = p == 0 ? "HP" : p == 1 ? "NEC" : "---";
        s.ports[p].device = p == 2 ? "none" : "/tmp/out.txt";
        s.ports[p].state = p == 0 ? "paper out" : "on";
    }
    s.ports[1].owner = web_station_ref{"02:00:00:00:00:b7", "beta"};
    s.ports[1].buffered = 9;
    s.ports[1].received = 30000;
    s.ports[1].job = sample_job();
    std::memset(s.screen.data(), ' ', s.screen.size());
    s.screen[0] = 0xC9;  // ╔
    s.screen[1] = 0xCD;  // ═
    // One full row plus 2 puts the word in the second row, third column.
    std::memcpy(s.screen.data() + WEB_SCREEN_COLS + 2, "Free", 4);
    return s;
}
