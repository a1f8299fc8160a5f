// A started server against fakes: the test driver, a frozen clock, scripted printers
// behind the three ports and the keyboard buffer; helpers to send frames and read the
// screen.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fakes/fake_driver.h"
#include "platform/attention.h"
#include "printers/backend.h"
#include "server/main_loop.h"

// A printer at the register level: its status is what the test sets; a strobe takes the
// byte on the data lines. A look at a printer that is not ready raises `attention`, as
// the tick would soon, so that a pump waiting for it returns to the test.
class script_printer final : public printer_backend {
  public:
    uint8_t status = 0xD8;  // ready: not busy, selected, no error
    std::vector<uint8_t> printed;
    int init_pulses = 0;

    bool registers() const override { return true; }
    void write_data(uint8_t v) override { data_ = v; }
    uint8_t read_status() override {
        if ((status & 0x90) != 0x90) attention_set();
        return status;
    }
    void write_control(uint8_t v) override {
        if ((v & 1) && !(control_ & 1)) printed.push_back(data_);
        control_ = v;
    }
    void init_pulse() override {
        ++init_pulses;
        control_ = 0x0C;
    }

  private:
    uint8_t data_ = 0;
    uint8_t control_ = 0x0C;
};

inline constexpr uint8_t STATUS_READY = 0xD8;
inline constexpr uint8_t STATUS_BUSY = 0x58;
inline constexpr uint8_t STATUS_OFF = 0x40;
inline constexpr uint8_t STATUS_NO_PAPER = 0x78;

inline constexpr uint16_t POOL_BUFFERS = 30;
inline constexpr uint32_t START_TICKS = 1000;

using station = std::array<uint8_t, 6>;
inline constexpr station STATION_A = {0x02, 0x00, 0x00, 0x00, 0x00, 0xAA};
inline constexpr station STATION_B = {0x02, 0x00, 0x00, 0x00, 0x00, 0xBB};

class loop_fixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the server with these printer names; the start-up's result.
    int start(std::vector<std::string> names = {"hp", "nec", "star"});

    // A PRINT_DATA frame from `from` for `port`, delivered through the driver.
    void send_print(const station& from, int port, uint32_t seq, const std::vector<uint8_t>& data);
    // The text of `row` (1-based), columns `col` to `col + n - 1`.
    static std::string screen_text(int row, int col = 1, int n = 80);
    // Commands of the frames the server sent, in order.
    std::vector<uint8_t> sent_commands() const;
    // Runs `n` passes of the main loop.
    static void passes(int n);
    // A snapshot of the timer as the tick handler leaves it: `count` idle units.
    static void snapshot(uint16_t count);

    fake_driver driver;
    script_printer* printer[3] = {};
    start_result started;  // what the last start() gave back
};
