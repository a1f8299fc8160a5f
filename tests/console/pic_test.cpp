// pic_unmask on the virtual interrupt controllers.
#include "console/irq_line.h"

#include <gtest/gtest.h>

#include "pc/pic_masks.h"

namespace {

TEST(PicUnmask, ClearsOnlyTheLinesBit) {
    struct {
        uint16_t line;
        uint8_t mask1, mask2;
    } cases[] = {
        {0, 0xFE, 0xFF},    {3, 0xF7, 0xFF},      {7, 0x7F, 0xFF},  {8, 0xFF, 0xFE},
        {10, 0xFF, 0xFB},   {15, 0xFF, 0x7F},     {16, 0xFF, 0xFF}, {40, 0xFF, 0xFF},
        {0xFF, 0xFF, 0xFF}, {0x0103, 0xF7, 0xFF},  // only the low byte counts
    };
    for (const auto& c : cases) {
        pc_pic_reset();
        pic_unmask(c.line);
        EXPECT_EQ(pc_inb(PIC1_MASK_PORT), c.mask1) << "line " << c.line;
        EXPECT_EQ(pc_inb(PIC2_MASK_PORT), c.mask2) << "line " << c.line;
    }
}

TEST(PicUnmask, LeavesTheOtherBitsAsTheyWere) {
    pc_pic_reset();
    pc_outb(PIC1_MASK_PORT, 0x0F);
    pc_outb(PIC2_MASK_PORT, 0xA5);
    pic_unmask(2);
    pic_unmask(2);
    pic_unmask(13);
    EXPECT_EQ(pc_inb(PIC1_MASK_PORT), 0x0B);
    EXPECT_EQ(pc_inb(PIC2_MASK_PORT), 0x85);
    pc_pic_reset();
}

}  // namespace
