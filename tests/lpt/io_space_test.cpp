// The printer ports and the interrupt controllers in one I/O space, linked into one
// program as the server links them.
#include <gtest/gtest.h>

#include "console/irq_line.h"
#include "pc/io_space.h"
#include "pc/pic_masks.h"
#include "tests/lpt/lpt_fixture.h"

namespace {

using IoSpace = LptTest;

TEST_F(IoSpace, PrinterRegistersAndInterruptMasksAnswerSideBySide) {
    pc_pic_reset();
    auto f = fakes({0});
    EXPECT_EQ(lpt_ready(0), 1);  // the fake starts ready
    pic_unmask(3);
    EXPECT_EQ(pc_inb(PIC1_MASK_PORT), 0xF7);
    EXPECT_EQ(pc_inb(PIC2_MASK_PORT), 0xFF);
    EXPECT_EQ(pc_inb(LPT_BASES[0] + 1), PRINTER_READY);
    f[0]->status = PRINTER_PAPER_OUT;
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(pc_inb(LPT_BASES[0] + 1), PRINTER_PAPER_OUT);
    EXPECT_EQ(pc_inb(PIC1_MASK_PORT), 0xF7);
    pc_pic_reset();
}

TEST_F(IoSpace, AnAddressNobodyClaimedReadsAnEmptyBus) {
    fakes({0});
    EXPECT_EQ(pc_inb(LPT_BASES[1] + 1), 0xFF);  // lpt2 absent
    pc_outb(LPT_BASES[1], 0x41);                // ignored
    EXPECT_EQ(pc_inb(LPT_BASES[1]), 0xFF);
    EXPECT_EQ(pc_inb(IO_SPACE + 5), 0xFF);
}

TEST_F(IoSpace, ARemovedPortGivesItsAddressesBack) {
    fakes({2});
    EXPECT_NE(pc_inb(LPT_BASES[2] + 1), 0xFF);
    printer_install(2, nullptr);
    EXPECT_EQ(pc_inb(LPT_BASES[2] + 1), 0xFF);
}

}  // namespace
