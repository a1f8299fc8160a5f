// Feeds arbitrary frame sequences, clock moves, cancels and main-loop drains to the
// dispatcher and checks that no buffer is ever lost or counted twice.
//
//   cmake -S . -B build-fuzz -DFUZZ=ON -DSANITIZE=ON -DCMAKE_CXX_COMPILER=clang++
//   cmake --build build-fuzz --target dispatch_fuzz && build-fuzz/bin/dispatch_fuzz
//   -max_total_time=60
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "server/names.h"
#include "server/ports.h"
#include "server/requests.h"
#include "server/shared_state.h"
#include "server/status_screen.h"

namespace {

// Also the total that check() expects over the free list, the receive queue and the three port
// queues together.
constexpr std::size_t POOL = 7;  // buffers: small, so the spare and HOLD come into play

const uint8_t STATIONS[3][6] = {
    {0x02, 0x60, 0x8c, 0x65, 0x19, 0x78},
    {0x02, 0x60, 0x8c, 0x00, 0x00, 0x0b},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00},  // the owner of a free port
};

fake_driver* driver = nullptr;

struct reader {
    const uint8_t* p;
    std::size_t n;
    // Gives 0 once the input is used up, so a step cut short still decodes without reading past
    // the end.
    uint8_t byte() {
        if (n == 0) return 0;
        --n;
        return *p++;
    }
    uint16_t word() { return static_cast<uint16_t>(byte() | byte() << 8); }
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "buffer invariant broken: %s\n", what);
    std::abort();
}

// Each buffer must sit on exactly one of the free list, the receive queue or a port's queue.
// free_count covers the first two: with 3 free, 1 waiting and 3 queued the sum is 7 and free_count
// must be 4.
void check() {
    uint16_t on_free = queue_count(&free_list);
    uint16_t waiting = queue_count(&receive_queue);
    uint16_t queued = 0;
    for (auto& e : port_table) {
        uint16_t n = queue_count(&e.queue);
        if (n != static_cast<uint16_t>(e.buffered)) fail("buffered differs from the queue");
        for (pkt_buffer* b = e.queue.head; b; b = b->link) {
            // The header test comes first, so the subtraction is reached only when received covers
            // the header.
            if (b->received < FRAME_HEADER || frame_len(b->frame) > b->received - FRAME_HEADER)
                fail("a queued buffer reaches past its frame");
        }
        queued += n;
    }
    if (on_free + waiting + queued != POOL) fail("a buffer is lost or on two queues");
    if (free_count != on_free + waiting) fail("free_count is wrong");
}

// The job feeding of the main loop, with the printer taking everything at once.
void drain(int port) {
    port_entry& e = port_table[port];
    if (print_left[port] > 0) print_left[port] = 0;
    // A set print_ptr means the queue's head is being printed. The buffer stays queued until it is
    // done, so buffered and free_count change only here, together with the two queues.
    if (print_ptr[port]) {
        pkt_buffer* b;
        if (!queue_get(&e.queue, &b)) fail("printing without a queued buffer");
        --e.buffered;
        queue_put(&free_list, &b);
        ++free_count;
        print_ptr[port] = nullptr;
    }
    if (e.queue.head) {
        print_ptr[port] = frame_data(e.queue.head->frame);
        print_left[port] = static_cast<int16_t>(frame_len(e.queue.head->frame));
    } else {
        print_left[port] = -1;
    }
}

void inject(reader& in) {
    uint8_t shape = in.byte();
    uint8_t f[FRAME_AREA] = {};
    std::size_t size;
    if (shape & 0x80) {
        // Raw bytes, any length the receiver takes.
        size = in.word() % (FRAME_AREA + 1);
        for (std::size_t i = 0; i < size && in.n; ++i) f[i] = in.byte();
    } else {
        set_frame_src(f, STATIONS[shape % 3]);
        set_frame_type(f, FRAME_TYPE);
        uint8_t cmd = in.byte();
        // Folds most values into 0 to 12, so 0x20 becomes 6, while 0xF0 and above pass unchanged.
        set_frame_cmd(f, cmd < 0xF0 ? cmd % 13 : cmd);
        // With bit 0x40 the eight values straddle the 32-bit wrap: 0xFFFFFFFC plus 5 gives 1.
        set_frame_seq(f, in.byte() % 8 + (shape & 0x40 ? 0xFFFFFFFC : 0));
        uint16_t len = in.word();
        // Multiples of 4 stay as they are, up to 65532, and may claim far more than the frame
        // holds; others shrink below 64, as 1001 becomes 41.
        set_frame_len(f, len % 4 == 0 ? len : len % 64);
        std::size_t data = in.byte();
        for (std::size_t i = 0; i < data % 48 && in.n; ++i) f[FRAME_HEADER + i] = in.byte();
        // Chosen independently of the length field, so a frame can arrive shorter than its header
        // claims.
        size = shape & 0x20 ? in.word() % (FRAME_AREA + 1) : FRAME_MIN;
    }
    driver->inject(f, static_cast<uint16_t>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // Done for the first input only; the driver and its open handle serve all later ones.
    if (!driver) {
        driver = new fake_driver;
        con_attach_screen();
        // Starts 3000 ticks before the day ends, so that clock moves can cross midnight.
        pc_clock_set(TICKS_PER_DAY - 3000);
        screen_draw();
        const char nodes[] = "02:60:8c:65:19:78 star\n";
        names_parse(nodes, sizeof nodes - 1);
        if (!pd_open(SERVICE_TYPE_WORD, pd_receiver, &driver_handle)) std::abort();
    }
    // Queues left by the previous input are dropped before the pool is rebuilt, or old links would
    // mix with the new buffers.
    free_list = {};
    receive_queue = {};
    spare_state.store(0);
    heap_init(POOL, sizeof(pkt_buffer));
    pool_fill(&free_list);
    char arg0[] = "server", arg1[] = "hp", arg2[] = "nec";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    ports_init(3, argv);
    for (int p = 0; p < 3; ++p) {
        // A pointer kept from the last input would make drain() finish a job that is no longer
        // queued.
        print_ptr[p] = nullptr;
        print_left[p] = 0;
    }
    free_count = queue_count(&free_list);
    // With all 7 buffers free this is 2 per port, leaving one over.
    port_quota = static_cast<int16_t>(free_count / 3);

    reader in{data, size};
    while (in.n) {
        switch (in.byte() % 6) {
            case 0:
                inject(in);
                break;
            case 1: {
                uint8_t t = in.byte();
                // 200 to 255 become large steps of 60 to 3360.
                pc_clock_advance(t < 200 ? t : (t - 199) * 60u);
                break;
            }
            case 2:
                dispatch_frames();
                break;
            case 3:
                drain(in.byte() % 3);
                break;
            case 4:
                ports_check_timeouts();
                break;
            case 5: {
                uint8_t port = in.byte() % 3;
                // The cancel is sent in the name of the head job's own station, so an empty queue
                // has no address to offer.
                if (port_table[port].queue.head)
                    cancel_job(port, frame_src(port_table[port].queue.head->frame),
                               cancel_origin::operator_key);
                break;
            }
        }
        // Checking after each step makes the abort point at the operation that broke the count.
        check();
    }
    dispatch_frames();
    check();
    // The driver outlives the input, so its records would otherwise pile up from run to run.
    driver->sent.clear();
    driver->calls.clear();
    return 0;
}
