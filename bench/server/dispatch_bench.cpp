// Time the dispatcher takes per frame, from the receiver upcall to the reply handed to
// the driver, for print data (ACK), a query and a screen request. The fake driver's
// recording of each sent frame is included in the figures.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "console/conio.h"
#include "fakes/fake_driver.h"
#include "lpt/lpt.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/bios_clock.h"
#include "pc/heap.h"
#include "proto/frame.h"
#include "server/dispatch.h"
#include "server/ports.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

constexpr int ROUNDS = 200000;     // frames per figure
constexpr std::size_t POOL = 300;  // buffers, the server's default

const uint8_t CLIENT[6] = {0x02, 0x60, 0x8c, 0x65, 0x19, 0x78};

void build(uint8_t* f, uint8_t cmd, uint32_t seq, uint16_t len) {
    std::memset(f, 0, FRAME_MAX);
    set_frame_src(f, CLIENT);
    set_frame_type(f, FRAME_TYPE);
    set_frame_cmd(f, cmd);
    set_frame_seq(f, seq);
    set_frame_len(f, len);
}

// What the main loop does once a buffer is printed.
void recycle(int port) {
    pkt_buffer* b;
    while (queue_get(&port_table[port].queue, &b)) {
        --port_table[port].buffered;
        queue_put(&free_list, &b);
        ++free_count;
    }
}

template <typename Make>
void measure(const char* what, fake_driver& driver, uint16_t size, Make make) {
    uint8_t f[FRAME_MAX];
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < ROUNDS; ++i) {
        make(f, i);
        driver.inject(f, size);
        dispatch_frames();
        recycle(0);
        if (driver.sent.size() > 1000) driver.sent.clear();
    }
    auto t1 = std::chrono::steady_clock::now();
    double ns = std::chrono::duration<double, std::nano>(t1 - t0).count() / ROUNDS;
    std::printf("%-28s %8.0f ns/frame  %8.0f frames/s\n", what, ns, 1e9 / ns);
    driver.sent.clear();
    driver.calls.clear();
}

}  // namespace

int main() {
    fake_driver driver;
    con_attach_screen();
    pc_clock_set(100000);
    heap_init(POOL, sizeof(pkt_buffer));
    pool_fill(&free_list);
    screen_draw();
    char arg0[] = "server", arg1[] = "hp";
    char* argv[] = {arg0, arg1, nullptr};
    ports_init(2, argv);
    free_count = queue_count(&free_list);
    port_quota = static_cast<int16_t>(free_count / 3);
    if (!pd_open(SERVICE_TYPE_WORD, pd_receiver, &driver_handle)) return 1;
    std::printf("dispatcher, %d frames each\n", ROUNDS);
    measure("print data 1493 bytes (ACK)", driver, FRAME_MAX,
            [](uint8_t* f, int i) { build(f, PRINT_DATA, static_cast<uint32_t>(i), DATA_MAX); });
    measure("query (200-byte reply)", driver, FRAME_MIN, [](uint8_t* f, int i) {
        build(f, QUERY, static_cast<uint32_t>(i), 3);
        std::memcpy(frame_data(f), "HP", 3);
    });
    measure("screen (1514-byte reply)", driver, FRAME_MIN,
            [](uint8_t* f, int i) { build(f, SCREEN_REQUEST, static_cast<uint32_t>(i), 0); });
    return 0;
}
