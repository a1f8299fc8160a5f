// The vector table's get/set semantics.
#include "pc/vectors.h"

#include <gtest/gtest.h>

namespace {

// Checks that pc_get_vector, pc_set_vector and pc_raise work on one table, where setting null
// brings back pc_default_handler. The table outlives a test, so the entry set here is put back;
// raised counts the handler's calls.
int raised = 0;
void counting_handler() {
    ++raised;
}

TEST(Vectors, StartAtTheDefaultHandler) {
    for (int v : {0x00, 0x1C, 0x60, 0x7F, 0xFF})
        EXPECT_EQ(pc_get_vector(static_cast<uint8_t>(v)), pc_default_handler) << v;
    pc_raise(TIMER_TICK_VECTOR);  // does nothing, and does not crash
}

TEST(Vectors, SetGetAndRaise) {
    raised = 0;
    pc_set_vector(0x1C, counting_handler);
    EXPECT_EQ(pc_get_vector(0x1C), counting_handler);
    EXPECT_EQ(pc_get_vector(0x1D), pc_default_handler);
    pc_raise(0x1C);
    pc_raise(0x1D);
    EXPECT_EQ(raised, 1);
    pc_set_vector(0x1C, nullptr);
    EXPECT_EQ(pc_get_vector(0x1C), pc_default_handler);
    pc_raise(0x1C);
    EXPECT_EQ(raised, 1);
}

}  // namespace
