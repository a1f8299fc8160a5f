// The virtual interrupt controllers' mask registers.
#include "pc/pic_masks.h"

#include <atomic>

namespace {

std::atomic<uint8_t> mask1{0xFF};
std::atomic<uint8_t> mask2{0xFF};

// Two cases are enough: pic_claim puts this device at the two mask addresses only.
uint8_t mask_in(uint16_t addr) {
    return addr == PIC1_MASK_PORT ? mask1.load() : mask2.load();
}

void mask_out(uint16_t addr, uint8_t value) {
    (addr == PIC1_MASK_PORT ? mask1 : mask2).store(value);
}

// Static, because the I/O table keeps a pointer to it for as long as it is claimed.
const io_device pic_masks{mask_in, mask_out};

}  // namespace

void pic_claim() {
    io_claim(PIC1_MASK_PORT, 1, &pic_masks);
    io_claim(PIC2_MASK_PORT, 1, &pic_masks);
}

void pc_pic_reset() {
    mask1.store(0xFF);
    mask2.store(0xFF);
}
