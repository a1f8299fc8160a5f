/*
 * Maps a packet socket's TPACKET_V2 receive ring and walks its slots in a circle. The status word
 * of a slot passes it between kernel and program: peek tests it and points into the slot without
 * copying, done hands the slot back and moves on. A frame's bytes may therefore be used only
 * between the two, and done may follow only a peek that returned true.
 */
#include "platform/packet_ring.h"

#include <linux/if_packet.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace {

// A slot holds the kernel's header, the address and the longest Ethernet frame (1518
// with a VLAN tag); 256 of them hold more than a socket's default receive buffer.
constexpr unsigned SLOT = 2048;
constexpr unsigned SLOTS = 256;
// Holds 32 slots, so the ring takes 8 blocks; the kernel wants slots per block times blocks to
// equal SLOTS.
constexpr unsigned BLOCK = 64 * 1024;

tpacket2_hdr* header(const packet_ring& r, unsigned slot) {
    return reinterpret_cast<tpacket2_hdr*>(r.map + std::size_t{slot} * SLOT);
}

}  // namespace

bool packet_ring_open(int fd, packet_ring& r, std::string& err) {
    int domain = 0;
    socklen_t dl = sizeof domain;
    if (getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &dl) != 0 || domain != AF_PACKET) {
        err = "not a packet socket";
        return false;
    }
    int version = TPACKET_V2;
    // Before the ring: the kernel refuses a change of version once one exists.
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0) {
        err = std::string("setsockopt PACKET_VERSION: ") + std::strerror(errno);
        return false;
    }
    tpacket_req req{};
    req.tp_block_size = BLOCK;
    req.tp_block_nr = SLOTS * SLOT / BLOCK;
    req.tp_frame_size = SLOT;
    req.tp_frame_nr = SLOTS;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0) {
        err = std::string("setsockopt PACKET_RX_RING: ") + std::strerror(errno);
        return false;
    }
    std::size_t size = std::size_t{SLOTS} * SLOT;
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        err = std::string("mmap: ") + std::strerror(errno);
        // A request of zeros removes the ring again, so that the socket can be read by ordinary
        // calls.
        tpacket_req none{};
        setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &none, sizeof none);
        return false;
    }
    r.map = static_cast<uint8_t*>(m);
    r.size = size;
    r.slot = 0;
    return true;
}

bool packet_ring_peek(const packet_ring& r, ring_frame& f) {
    tpacket2_hdr* h = header(r, r.slot);
    // Acquire: the frame's bytes are read only after the kernel's word that they are ours.
    if (!(__atomic_load_n(&h->tp_status, __ATOMIC_ACQUIRE) & TP_STATUS_USER)) return false;
    f.data = reinterpret_cast<const uint8_t*>(h) + h->tp_mac;
    f.held = h->tp_snaplen;
    f.len = h->tp_len;
    return true;
}

void packet_ring_done(packet_ring& r) {
    // Release: our reads of the frame are over before the kernel may overwrite the slot.
    __atomic_store_n(&header(r, r.slot)->tp_status, TP_STATUS_KERNEL, __ATOMIC_RELEASE);
    r.slot = (r.slot + 1) % SLOTS;
}

void packet_ring_close(packet_ring& r) {
    if (r.map) munmap(r.map, r.size);
    r = packet_ring{};
}
