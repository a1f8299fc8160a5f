// A server in-process for tests: a fake driver with the service type open, a pool of
// buffers, the status screen drawn, the three ports set up and the clock frozen.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "console/conio.h"
#include "fakes/fake_driver.h"
#include "lpt/lpt.h"
#include "net/pd.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/bios_clock.h"
#include "pc/heap.h"
#include "pc/screen.h"
#include "proto/frame.h"
#include "server/dispatch.h"
#include "server/later.h"
#include "server/names.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

using station = std::array<uint8_t, 6>;

inline const station STATION_A = {0x02, 0x60, 0x8c, 0x65, 0x19, 0x78};
inline const station STATION_B = {0x02, 0x60, 0x8c, 0x00, 0x00, 0x0b};
inline const station SERVER_MAC = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

// A request as a client sends it; `total` bytes on the wire (at least the header).
inline std::vector<uint8_t> make_frame(const station& src, uint8_t cmd, uint32_t seq, uint16_t len,
                                       const std::string& data = "", std::size_t total = 0) {
    std::size_t n = total ? total : std::max<std::size_t>(FRAME_MIN, FRAME_HEADER + data.size());
    std::vector<uint8_t> f(n, 0);
    set_frame_dest(f.data(), SERVER_MAC.data());
    set_frame_src(f.data(), src.data());
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), cmd);
    set_frame_seq(f.data(), seq);
    set_frame_len(f.data(), len);
    std::memcpy(f.data() + FRAME_HEADER, data.data(),
                std::min(data.size(), n > FRAME_HEADER ? n - FRAME_HEADER : 0));
    return f;
}

inline std::string screen_row(int row) {
    std::string s;
    const uint8_t* cells = pc_video_segment(0xB800);
    for (int c = 0; c < SCREEN_COLS; ++c) s += static_cast<char>(cells[((row - 1) * 80 + c) * 2]);
    return s;
}

// `n` characters of `row` from column `col`.
inline std::string screen_text(int col, int row, std::size_t n) {
    return screen_row(row).substr(col - 1, n);
}

class core_fixture : public ::testing::Test {
  protected:
    static constexpr uint32_t START = 100000;  // ticks, mid-morning

    fake_driver driver;
    uint16_t pool = 0;

    // `buffers` for the pool; names as on the command line.
    void start(std::size_t buffers, std::vector<std::string> names = {"hp", "nec", "star"}) {
        pc_clock_set(START);
        later_reset();
        con_attach_screen();
        std::memcpy(driver.station.data(), SERVER_MAC.data(), 6);
        free_list = {};
        receive_queue = {};
        spare_state.store(0);
        heap_init(buffers, sizeof(pkt_buffer));
        pool_fill(&free_list);
        node_count = 0;
        const char nodes[] =
            "02:60:8c:65:19:78 star\n"
            "02-60-8c-00-00-0b laserjet\n";
        names_parse(nodes, sizeof nodes - 1);
        screen_draw();
        argv_store = {"server"};
        for (auto& n : names) argv_store.push_back(n);
        std::vector<char*> argv;
        for (auto& a : argv_store) argv.push_back(a.data());
        argv.push_back(nullptr);
        ports_init(static_cast<int>(argv_store.size()), argv.data());
        for (int p = 0; p < 3; ++p) {
            print_ptr[p] = nullptr;
            print_left[p] = 0;
            reset_countdown[p] = 0;
        }
        free_count = queue_count(&free_list);
        pool = free_count;
        port_quota = static_cast<int16_t>(free_count / 3);
        if (opened) release_type(driver_handle);
        ASSERT_EQ(1, pd_open(SERVICE_TYPE_WORD, pd_receiver, &driver_handle));
        opened = true;
        std::memcpy(station_address, SERVER_MAC.data(), 6);
        driver.sent.clear();
    }

    void TearDown() override { pc_clock_release(); }

    // Delivers a frame as the driver does and lets the dispatcher answer it.
    void deliver(const std::vector<uint8_t>& f) {
        driver.inject(f.data(), static_cast<uint16_t>(f.size()));
        dispatch_frames();
    }

    // The one reply sent since the last call, or an empty frame when none was.
    std::vector<uint8_t> take_reply() {
        std::vector<uint8_t> r;
        EXPECT_LE(driver.sent.size(), 1u);
        if (!driver.sent.empty()) r = driver.sent.back();
        driver.sent.clear();
        return r;
    }

    // Every buffer of the pool is free or queued for a port, and free_count says so.
    void expect_buffers_whole() {
        uint16_t queued = 0;
        for (auto& e : port_table) {
            EXPECT_EQ(e.buffered, queue_count(&e.queue));
            queued += queue_count(&e.queue);
        }
        EXPECT_EQ(0, queue_count(&receive_queue));
        EXPECT_EQ(pool, queue_count(&free_list) + queued);
        EXPECT_EQ(free_count, queue_count(&free_list));
    }

  private:
    std::vector<std::string> argv_store;
    bool opened = false;
};
