// The I/O port space: one table from address to device.
#include "pc/io_space.h"

#include "pc/pic_masks.h"

namespace {

const io_device* table[IO_SPACE];

// The interrupt controllers sit on the board: they answer from the first access on.
const io_device* const* space() {
    static bool board = (pic_claim(), true);
    (void)board;
    return table;
}

}  // namespace

void io_claim(uint16_t first, uint16_t count, const io_device* dev) {
    for (uint32_t a = first; a < uint32_t{first} + count && a < IO_SPACE; ++a) table[a] = dev;
}

void io_release(uint16_t first, uint16_t count) {
    io_claim(first, count, nullptr);
}

uint8_t pc_inb(uint16_t addr) {
    const io_device* d = addr < IO_SPACE ? space()[addr] : nullptr;
    return d ? d->in(addr) : 0xFF;
}

void pc_outb(uint16_t addr, uint8_t value) {
    const io_device* d = addr < IO_SPACE ? space()[addr] : nullptr;
    if (d) d->out(addr, value);
}
