// The log lines of printer states against a frozen clock: only a change that holds is
// told, once, and the state at start-up is not told at all.
#include "server/notice.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core_fixture.h"
#include "printers/printer.h"

namespace {

class notice_lines : public core_fixture {
  protected:
    void SetUp() override {
        start(30);
        log = open_memstream(&text, &size);
        notice_log(log);
        notice_reset();
        saved_base = bios_lpt_base[0];
        bios_lpt_base[0] = LPT_BASES[0];  // a printer behind lpt1
    }
    void TearDown() override {
        bios_lpt_base[0] = saved_base;
        notice_log(nullptr);
        std::fclose(log);
        std::free(text);
        core_fixture::TearDown();
    }
    // The port's state for `ticks` passes, one tick apart.
    void hold(uint16_t ready, uint16_t paper_out, int ticks) {
        for (int i = 0; i < ticks; ++i) {
            notice_printer(0, ready, paper_out);
            pc_clock_advance(1);
        }
    }
    std::string told() {
        std::fflush(log);
        return std::string(text, size);
    }

    std::FILE* log = nullptr;
    char* text = nullptr;
    std::size_t size = 0;
    uint16_t saved_base = 0;
};

TEST_F(notice_lines, AChangeThatHoldsIsToldOnce) {
    hold(1, 0, 20);
    EXPECT_EQ(told(), "") << "the state at start-up";
    hold(0, 0, 5);
    hold(1, 0, 5);  // a busy printer's flicker
    EXPECT_EQ(told(), "");
    hold(0, 0, 30);
    EXPECT_EQ(told(), "lpt1 (HP): off\n");
    hold(0, 1, 30);
    hold(1, 0, 30);
    EXPECT_EQ(told(), "lpt1 (HP): off\nlpt1 (HP): out of paper\nlpt1 (HP): on\n");
}

TEST_F(notice_lines, APortWithoutPrinterTellsNothing) {
    bios_lpt_base[0] = 0;
    hold(1, 0, 20);
    hold(0, 0, 30);
    EXPECT_EQ(told(), "");
}

}  // namespace
