// A packet socket's receive ring: the kernel copies each frame into memory shared with
// us, so that taking a frame costs no system call (the wake-up still comes through the
// socket's readiness). Frames are taken in the order they came, one at a time, and each
// slot goes back to the kernel once its frame is handed on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct packet_ring {
    uint8_t* map = nullptr;
    std::size_t size = 0;
    unsigned slot = 0;  // the next one to look at
};

// Sets up the ring on packet socket `fd`. False with `err` where the socket is not a
// packet socket or the kernel refuses; the socket is then read as before. The kernel
// drops what was queued on the socket before: a ring is set up before anyone may send
// to the socket's program (a frame that came earlier is lost as one that came before
// the socket was there, and its station sends it again).
bool packet_ring_open(int fd, packet_ring& r, std::string& err);

// The frame in the next slot; false when the kernel has none for us yet. `len` is the
// frame's length on the wire; fewer bytes are there when `len` > `held`.
struct ring_frame {
    const uint8_t* data = nullptr;
    uint32_t held = 0;
    uint32_t len = 0;
};
bool packet_ring_peek(const packet_ring& r, ring_frame& f);
// Gives the slot of the frame last peeked back to the kernel.
void packet_ring_done(packet_ring& r);

void packet_ring_close(packet_ring& r);
