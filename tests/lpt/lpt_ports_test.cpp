// The port tests: addresses, one byte sent, initialise, ready and paper out.
#include <array>
#include <vector>

#include "tests/lpt/lpt_fixture.h"

namespace {

using LptPorts = LptTest;

TEST_F(LptPorts, LoadPortsTakesBasePlusOneOrZero) {
    fakes({0, 2});
    // Each status port is the base plus one, so 0x379 means a base of 0x378. Port 1 has no fake
    // and must give 0, not 0 + 1.
    EXPECT_EQ(lpt_status_port[0], 0x379);
    EXPECT_EQ(lpt_status_port[1], 0);
    EXPECT_EQ(lpt_status_port[2], 0x3BD);
}

// Ready and init are separate columns because they can differ: 0xD0 is ready but fails init, 0x58
// is busy but passes it.
struct status_case {
    const char* what;
    uint8_t status;
    uint16_t ready, paper_out, written, init;
};

// clang-format off
const status_case status_cases[] = {
    {"ready",                          0xD8, 1, 0, 1, 1},
    {"busy",                           0x58, 0, 0, 0, 1},
    {"not selected",                   0xC8, 0, 0, 0, 1},
    {"paper out though busy and select allow", 0xF8, 0, 1, 1, 0},
    {"error line active",              0xD0, 1, 0, 1, 0},
};
// clang-format on

TEST_F(LptPorts, StatusTable) {
    for (const status_case& c : status_cases) {
        SCOPED_TRACE(c.what);
        printer_fake* f = fakes({1})[1];
        f->status = c.status;
        EXPECT_EQ(lpt_ready(1), c.ready);
        EXPECT_EQ(lpt_paper_out(1), c.paper_out);
        EXPECT_EQ(lpt_write_byte(1, 0x10C) != 0, c.written != 0);
        if (c.written) {
            EXPECT_EQ(f->printed, std::vector<uint8_t>{0x0C});  // low byte only
            // The strobe is two writes that differ in bit 0: 0x0D sets it, 0x0C clears it.
            EXPECT_EQ(f->control_writes, (std::vector<uint8_t>{0x0D, 0x0C}));
        } else {
            // A refused byte must not even reach the data lines.
            EXPECT_TRUE(f->data_writes.empty());
            EXPECT_TRUE(f->control_writes.empty());
        }
        EXPECT_EQ(lpt_init(1), c.init);
        // The pulse is expected even in rows where init answers 0, so a bad status does not
        // prevent it.
        EXPECT_EQ(f->init_pulses, 1);
    }
}

TEST_F(LptPorts, AbsentPortAnswersZeroAndIsNotTouched) {
    printer_fake* f = fakes({0})[0];
    // Ports 1 and 2 are valid numbers without a printer; 3 and 0xFFFF lie beyond the three ports.
    for (uint16_t port : {1, 2, 3, 0xFFFF}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(lpt_ready(port), 0);
        EXPECT_EQ(lpt_paper_out(port), 0);
        EXPECT_EQ(lpt_write_byte(port, 0x0C), 0);
        EXPECT_EQ(lpt_init(port), 0);
    }
    EXPECT_EQ(f->status_reads, 0);
    EXPECT_TRUE(f->control_writes.empty());
}

TEST_F(LptPorts, PortTestsReadTheBiosWordAtEveryCall) {
    printer_fake* f = fakes({0})[0];
    EXPECT_EQ(lpt_ready(0), 1);
    bios_lpt_base[0] = 0;  // the engine's copy from start-up stays
    EXPECT_EQ(lpt_ready(0), 0);
    EXPECT_EQ(lpt_write_byte(0, 'x'), 0);
    EXPECT_TRUE(f->printed.empty());
    EXPECT_EQ(lpt_status_port[0], 0x379);
}

}  // namespace
