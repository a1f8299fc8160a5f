// Interrupt-line enable at the 8259 mask registers.
#include "console/irq_line.h"

#include "pc/pic_masks.h"

void pic_unmask(uint16_t line) {
    line &= 0xFF;
    if (line < 8) {
        pc_outb(PIC1_MASK_PORT, pc_inb(PIC1_MASK_PORT) & ~(1u << line));
    } else if (line < 16) {
        pc_outb(PIC2_MASK_PORT, pc_inb(PIC2_MASK_PORT) & ~(1u << (line - 8)));
    }
}
