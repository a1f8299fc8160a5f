// The server's end: the stop is a request that a pass of the main loop sees, and the
// end runs in its one order (timer, registration, printers, the operator's line and the
// cursor, terminal) for the stop and for a start-up that failed alike.
#include "server/stop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console/timer.h"
#include "loop_fixture.h"
#include "net/pd.h"
#include "pc/key_buffer.h"
#include "pc/screen.h"
#include "pc/vectors.h"
#include "platform/attention.h"
#include "platform/sleep.h"
#include "printers/printer.h"
#include "server/ports.h"
#include "server/shared_state.h"

namespace {

constexpr uint16_t F10 = 0x4400;

std::string row15() {
    std::string s;
    for (int c = 0; c < SCREEN_COLS; ++c) s += static_cast<char>(screen_memory[(14 * 80 + c) * 2]);
    return s;
}

// What the end had done at a given moment.
struct moment {
    bool timer_unhooked = false;
    std::size_t releases = 0;
    bool terminated_shown = false;
    uint16_t cursor = 0;
};

// What the printer of lpt1 took, and what the end had done when it took it. Kept by the
// test: the end closes the port and with it the printer.
struct sink_log {
    std::size_t room = 0;  // bytes the device takes from now on
    std::vector<uint8_t> got;
    moment at_write;
};

// A gathering printer that takes only as much as its log gives room for.
class slow_sink final : public printer_backend {
  public:
    slow_sink(const fake_driver& d, sink_log& log) : driver_(d), log_(log) {}
    bool registers() const override { return false; }
    printer_io write(const uint8_t* p, std::size_t n, std::size_t& taken) override {
        taken = std::min(n, log_.room);
        log_.room -= taken;
        log_.got.insert(log_.got.end(), p, p + taken);
        if (taken) {
            log_.at_write.timer_unhooked = pc_get_vector(TIMER_TICK_VECTOR) != timer_tick;
            log_.at_write.releases = driver_.released.size();
            log_.at_write.terminated_shown = row15().find("Server terminated.") == 0;
            log_.at_write.cursor = screen_cursor_shape();
        }
        return taken ? printer_io::ok : printer_io::would_block;
    }

  private:
    const fake_driver& driver_;
    sink_log& log_;
};

// The driver as the end reaches it: what had been done when the release came.
struct release_probe final : pd_transport {
    pd_transport* inner = nullptr;
    bool peek_vector(uint8_t v, uint8_t g[16]) override { return inner->peek_vector(v, g); }
    void call(uint8_t v, const pd_call_in& in, pd_call_out& out) override {
        if (in.regs.ax >> 8 == PD_RELEASE_TYPE) {
            ++releases;
            timer_unhooked = pc_get_vector(TIMER_TICK_VECTOR) != timer_tick;
            terminated_shown = row15().find("Server terminated.") == 0;
        }
        inner->call(v, in, out);
    }
    void hang_up() override { ++hang_ups; }
    int releases = 0;
    int hang_ups = 0;
    bool timer_unhooked = false;
    bool terminated_shown = true;
};

class Stop : public loop_fixture {
  protected:
    void TearDown() override {
        pd_set_transport(&driver);
        loop_fixture::TearDown();
    }
    // A started server whose lpt1 holds a gathered job of `n` bytes its device has not
    // taken yet.
    sink_log* start_with_gathered_job(std::size_t n) {
        printer_install(0, std::make_unique<slow_sink>(driver, log));
        EXPECT_EQ(start(), START_RUNNING);
        job.resize(n);
        for (std::size_t i = 0; i < n; ++i) job[i] = static_cast<uint8_t>('a' + i % 26);
        send_print(STATION_A, 0, 1, job);
        passes(4);
        EXPECT_EQ(port_table[0].buffered, 0) << "the job is still in its buffer";
        EXPECT_TRUE(log.got.empty());
        return &log;
    }
    void probe_the_driver() {
        probe.inner = &driver;
        pd_set_transport(&probe);
    }
    release_probe probe;
    sink_log log;
    std::vector<uint8_t> job;
};

TEST_F(Stop, F10EndsThePassAtOnceAndTheEndRunsInItsOrder) {
    sink_log* sink = start_with_gathered_job(1000);
    probe_the_driver();
    ASSERT_TRUE(pc_kbd_push(F10));
    passes(1);
    ASSERT_TRUE(server_stop_requested());
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), timer_tick) << "nothing is torn down in the pass";
    EXPECT_EQ(probe.releases, 0);

    sink->room = SIZE_MAX;  // the device takes bytes again
    server_end(started);
    EXPECT_EQ(server_exit_status(started), 1);

    EXPECT_EQ(probe.releases, 1);
    EXPECT_EQ(probe.hang_ups, 0);
    EXPECT_TRUE(probe.timer_unhooked) << "released while the tick handler still ran";
    EXPECT_FALSE(probe.terminated_shown);
    // The gathered bytes went out after the release and before the last words.
    EXPECT_EQ(sink->got, job);
    EXPECT_TRUE(sink->at_write.timer_unhooked);
    EXPECT_EQ(sink->at_write.releases, 1u);
    EXPECT_FALSE(sink->at_write.terminated_shown) << "the printers came after the terminal";
    EXPECT_EQ(sink->at_write.cursor & 0x2000, 0x2000) << "the cursor came back first";

    EXPECT_EQ(row15(), "Server terminated." + std::string(62, ' '));
    EXPECT_EQ(screen_cursor_shape(), 0x0B0C);
    EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
    for (int p = 0; p < 3; ++p) EXPECT_EQ(bios_lpt_base[p], 0) << "lpt" << p + 1 << " left open";
}

TEST_F(Stop, ADriverThatKeepsTheHandleIsHungUpOnAndTheEndGoesOn) {
    sink_log* sink = start_with_gathered_job(300);
    probe_the_driver();
    driver.fail(PD_RELEASE_TYPE, BAD_HANDLE);
    server_request_stop(stop_cause::key);
    sink->room = SIZE_MAX;
    server_end(started);
    EXPECT_EQ(probe.releases, 1);
    EXPECT_EQ(probe.hang_ups, 1);
    EXPECT_EQ(sink->got, job);
    EXPECT_EQ(row15().find("Server terminated."), 0u);
    EXPECT_EQ(server_exit_status(started), 1);
}

// F10 is the operator's stop and keeps its status 1; a signal is how a service manager
// or a shell ends a server that did nothing wrong: 0. Whoever asked first decides, so a
// SIGTERM during an F10 stop does not turn it into a signal's.
TEST_F(Stop, TheExitStatusSaysWhoStoppedTheServer) {
    struct {
        const char* name;
        std::vector<stop_cause> requests;
        int status;
    } const cases[] = {
        {"F10", {stop_cause::key}, 1},
        {"a signal", {stop_cause::signal}, 0},
        {"F10, then a signal", {stop_cause::key, stop_cause::signal}, 1},
        {"a signal, then F10", {stop_cause::signal, stop_cause::key}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop_fixture::TearDown();
        loop_fixture::SetUp();
        ASSERT_EQ(start(), START_RUNNING);
        for (stop_cause r : c.requests) server_request_stop(r);
        ASSERT_TRUE(server_stop_requested());
        server_end(started);
        EXPECT_EQ(server_exit_status(started), c.status);
    }
}

// A start-up that failed ends on the same road, without what it never set up: no
// release, and its error line stays where the operator's stop would write.
TEST_F(Stop, AFailedStartUpTakesTheSameRoad) {
    struct {
        const char* name;
        uint8_t function;
        uint8_t code;
        int status;
        const char* row15;
    } cases[] = {
        {"refused", PD_ACCESS_TYPE, TYPE_INUSE, 2, ""},
        {"no interface type", PD_DRIVER_INFO, NO_INTERFACE, 1, "Error : no_interface"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        loop_fixture::TearDown();
        loop_fixture::SetUp();
        driver.clear_failures();
        driver.fail(c.function, c.code);
        int released = driver.count(PD_RELEASE_TYPE);
        ASSERT_EQ(start(), c.status);
        server_end(started);
        EXPECT_EQ(server_exit_status(started), c.status);
        EXPECT_EQ(driver.count(PD_RELEASE_TYPE), released) << "released what was never registered";
        EXPECT_EQ(row15(), c.row15 + std::string(80 - std::strlen(c.row15), ' '));
        EXPECT_EQ(pc_get_vector(TIMER_TICK_VECTOR), pc_default_handler);
        for (int p = 0; p < 3; ++p) EXPECT_EQ(bios_lpt_base[p], 0) << "lpt" << p + 1;
    }
}

// The signals' way: a request from another context wakes a loop asleep in sleep_wait.
TEST_F(Stop, ARequestWakesTheSleepingLoop) {
    ASSERT_EQ(start(), START_RUNNING);
    attention.store(0);
    std::thread other([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        server_request_stop(stop_cause::signal);
    });
    auto t0 = std::chrono::steady_clock::now();
    sleep_wait(10000);
    auto slept = std::chrono::steady_clock::now() - t0;
    other.join();
    EXPECT_TRUE(server_stop_requested());
    EXPECT_LT(slept, std::chrono::seconds(5)) << "the request did not wake the loop";
}

}  // namespace
