// The virtual interrupt controllers' I/O space.
#include "pc/pic_masks.h"

#include <gtest/gtest.h>

namespace {

// Checks that ports 0x21 and 0xA1 hold the mask bytes, 0xFF after a reset, while the other ports
// tried ignore writes and read 0xFF. Masks are global, so each test resets first.
TEST(Pic, MasksStartAllSetAndHoldWhatIsWritten) {
    pc_pic_reset();
    EXPECT_EQ(pc_inb(0x21), 0xFF);
    EXPECT_EQ(pc_inb(0xA1), 0xFF);
    pc_outb(0x21, 0x12);
    pc_outb(0xA1, 0x34);
    EXPECT_EQ(pc_inb(0x21), 0x12);
    EXPECT_EQ(pc_inb(0xA1), 0x34);
    pc_pic_reset();
}

TEST(Pic, OtherPortsAreAnOpenBus) {
    pc_pic_reset();
    pc_outb(0x20, 0x00);
    pc_outb(0x378, 0x00);
    EXPECT_EQ(pc_inb(0x20), 0xFF);
    EXPECT_EQ(pc_inb(0x378), 0xFF);
    EXPECT_EQ(pc_inb(0x21), 0xFF);
    EXPECT_EQ(pc_inb(0xA1), 0xFF);
}

}  // namespace
