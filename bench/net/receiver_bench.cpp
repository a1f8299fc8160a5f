// The cost of one receive at "interrupt level" (both receiver calls, no copy) and of the
// main thread's take-and-give-back, single-threaded and with a receiving thread.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "net/pkt_buffer.h"
#include "pc/heap.h"

namespace {

constexpr int ROUNDS = 2'000'000;
constexpr std::size_t POOL = 64;  // buffers

double ns_per(std::chrono::steady_clock::duration d, long n) {
    return std::chrono::duration<double, std::nano>(d).count() / static_cast<double>(n);
}

}  // namespace

// Measures the same path twice: first receive, take and give back in turn on one thread, then with
// a second thread receiving while this one empties the queue.
int main() {
    heap_init(POOL, sizeof(pkt_buffer));
    pool_fill(&free_list);

    auto t0 = std::chrono::steady_clock::now();
    pkt_buffer* b;
    for (int i = 0; i < ROUNDS; ++i) {
        // The first call, with 0, asks for room for a 60-byte frame, and the second, with 1, hands
        // the area back as filled. Nothing is written in between, so the figure holds no copying.
        uint8_t* area = pd_receiver(0, 1, 60, nullptr);
        pd_receiver(1, 1, 60, area);
        queue_get(&receive_queue, &b);
        queue_put(&free_list, &b);
    }
    auto t1 = std::chrono::steady_clock::now();
    std::printf("receive + take + give back, one thread: %.1f ns\n", ns_per(t1 - t0, ROUNDS));

    std::atomic<bool> done{false};
    std::atomic<long> received{0};
    t0 = std::chrono::steady_clock::now();
    std::thread driver([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            uint8_t* area = pd_receiver(0, 1, 60, nullptr);
            // No room was given, so there is nothing to hand back. The offer is used up and not
            // repeated, which is why received can end below ROUNDS.
            if (!area) continue;
            pd_receiver(1, 1, 60, area);
            ++received;
        }
        done = true;
    });
    long taken = 0, spared = 0;
    for (;;) {
        // Read before the queue is emptied. Read afterwards, it could turn true just after the
        // last look, and frames queued in between would be left behind.
        bool finished = done.load();
        while (queue_get(&receive_queue, &b)) {
            ++taken;
            queue_put(&free_list, &b);
        }
        // State 2 means that the spare holds a frame; setting 0 frees it for the next one.
        if (spare_state == 2) {
            ++spared;
            spare_state = 0;
        }
        if (finished) break;
    }
    driver.join();
    t1 = std::chrono::steady_clock::now();
    // Divided by all offers, including those that got no buffer.
    std::printf("two threads: %ld of %d frames received, %ld in the spare, %.1f ns per offer\n",
                received.load(), ROUNDS, spared, ns_per(t1 - t0, ROUNDS));
    // Every buffer taken was given back, so a number below 64 shows that some did not return to
    // the list.
    std::printf("buffers on free_list afterwards: %u of %zu\n", queue_count(&free_list), POOL);
    return 0;
}
