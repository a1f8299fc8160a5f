// The virtual interrupt controllers' mask registers.
#include "pc/pic.h"

#include <atomic>

namespace {
std::atomic<uint8_t> mask1{0xFF};
std::atomic<uint8_t> mask2{0xFF};
}  // namespace

uint8_t pc_inb(uint16_t port) {
    if (port == PIC1_MASK_PORT) return mask1.load();
    if (port == PIC2_MASK_PORT) return mask2.load();
    return 0xFF;  // an open bus
}

// A write to any other port matches neither test and is dropped.
void pc_outb(uint16_t port, uint8_t value) {
    if (port == PIC1_MASK_PORT) mask1.store(value);
    if (port == PIC2_MASK_PORT) mask2.store(value);
}

// Two separate stores: a reader in between can see one mask reset and the other not.
void pc_pic_reset() {
    mask1.store(0xFF);
    mask2.store(0xFF);
}
