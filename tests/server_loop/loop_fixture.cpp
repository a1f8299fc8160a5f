// The started server of the loop and key tests.
#include "loop_fixture.h"

#include <memory>

#include "console/conio.h"
#include "console/timer.h"
#include "lpt/lpt.h"
#include "net/pkt_buffer.h"
#include "pc/bios_clock.h"
#include "pc/heap.h"
#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "platform/attention.h"
#include "printers/printer.h"
#include "proto/frame.h"
#include "server/main_loop.h"
#include "server/names.h"
#include "server/shared_state.h"
#include "server/stop.h"

// The server keeps its state in globals that outlive a test, so each one is put back here before
// the next start. The heap is sized for exactly POOL_BUFFERS buffers, which lets tests compare
// free_count with that number.
void loop_fixture::SetUp() {
    pc_clock_set(START_TICKS);
    free_list = {};
    receive_queue = {};
    spare_state.store(0);
    heap_init(POOL_BUFFERS, sizeof(pkt_buffer));
    for (int p = 0; p < 3; ++p) {
        auto b = std::make_unique<script_printer>();
        // printer_install takes ownership; the plain pointer is kept for the test and is valid
        // only until another printer is installed on the port, as TearDown does.
        printer[p] = b.get();
        printer_install(p, std::move(b));
        print_left[p] = 0;
        print_ptr[p] = nullptr;
        reset_countdown[p] = 0;
    }
    pc_kbd_flush();
    loop_count.store(0);
    loops_last_second.store(0);
    loops_max = 10;
    free_count = 0;
    node_count = 0;
    attention.store(0);
    server_stop_reset();
    con_attach_screen();
}

void loop_fixture::TearDown() {
    printer_gather(0, 0);
    // The timer is unhooked before the printers go, so that no tick handler runs while they are
    // being removed.
    timer_unhook();
    for (int p = 0; p < 3; ++p) printer_install(p, nullptr);
    pc_clock_release();
}

int loop_fixture::start(std::vector<std::string> names) {
    std::vector<char*> argv{const_cast<char*>("server")};
    // The arguments point into this function's own copies of the names, so they are valid only
    // until it returns.
    for (std::string& n : names) argv.push_back(n.data());
    started = server_start(static_cast<int>(argv.size()), argv.data(), nullptr);
    return started.status;
}

void loop_fixture::send_print(const station& from, int port, uint32_t seq,
                              const std::vector<uint8_t>& data) {
    // Short frames are padded with zeros to FRAME_MIN, while the length field keeps the true data
    // size, so an empty `data` still makes a valid frame.
    std::vector<uint8_t> f(std::max<std::size_t>(FRAME_MIN, FRAME_HEADER + data.size()));
    set_frame_dest(f.data(), driver.station.data());
    set_frame_src(f.data(), from.data());
    set_frame_type(f.data(), FRAME_TYPE);
    set_frame_cmd(f.data(), static_cast<uint8_t>(PRINT_DATA + port));
    set_frame_seq(f.data(), seq);
    set_frame_len(f.data(), static_cast<uint16_t>(data.size()));
    std::copy(data.begin(), data.end(), f.begin() + OFF_DATA);
    ASSERT_TRUE(driver.inject(f.data(), static_cast<uint16_t>(f.size())));
}

std::string loop_fixture::screen_text(int row, int col, int n) {
    std::string s;
    for (int c = col; c < col + n; ++c) {
        // Row and column count from 1 and a cell takes two bytes; with 80 columns, row 15 column 1
        // is at offset 14 * 80 * 2 = 2240.
        s += static_cast<char>(screen_memory[((row - 1) * SCREEN_COLS + (c - 1)) * 2]);
    }
    return s;
}

std::vector<uint8_t> loop_fixture::sent_commands() const {
    std::vector<uint8_t> cmds;
    for (const auto& f : driver.sent) cmds.push_back(frame_cmd(f.data()));
    return cmds;
}

void loop_fixture::passes(int n) {
    for (int i = 0; i < n; ++i) main_loop_pass();
}

void loop_fixture::snapshot(uint16_t count) {
    loop_count.store(0);
    loops_last_second.store(count);
}
