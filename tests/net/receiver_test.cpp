// The receiver upcall and the spare buffer, called as the driver calls them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes/fake_driver.h"
#include "net/pd_helpers.h"
#include "net/pkt_buffer.h"
#include "pc/heap.h"

namespace {

// Drives pd_receiver through its two calls per frame: a first argument of 0 asks for a frame area
// of a given length, and 1 reports that the copy into it is complete. A buffer leaves free_list at
// the request and joins receive_queue at the completion. With the pool empty, spare_buffer catches
// one frame instead, and spare_state goes from 0 (free) through 1 (lent) to 2 (full). The queues,
// the spare and the counters are globals, so fill() puts them back before each test, and the tests
// play the dispatcher by emptying queues and clearing spare_state themselves.
class Receiver : public ::testing::Test {
  protected:
    void SetUp() override { fill(3); }
    // A spare left at 1 or 2 would stay taken for whatever test runs next in the same process.
    void TearDown() override { spare_state = 0; }

    void fill(std::size_t buffers) {
        // pool_fill adds in front of what a queue already holds, so buffers from the previous heap
        // must be forgotten here or they would stay in the pool.
        free_list = {};
        receive_queue = {};
        spare_state = 0;
        frames_refused = 0;
        heap_init(buffers, sizeof(pkt_buffer));
        pool_fill(&free_list);
        attention = 0;
    }
    // The buffers taken are simply dropped; the next fill() builds a new heap and pool.
    void empty_pool() {
        pkt_buffer* b;
        while (queue_get(&free_list, &b)) {
        }
    }
    // One whole receive: request, copy, complete. The frame area, or null when refused.
    uint8_t* receive(const std::vector<uint8_t>& frame) {
        uint8_t* area = pd_receiver(0, 1, static_cast<uint16_t>(frame.size()), nullptr);
        // A refused request lent nothing, so there is no completion call to make.
        if (!area) return nullptr;
        std::memcpy(area, frame.data(), frame.size());
        pd_receiver(1, 1, static_cast<uint16_t>(frame.size()), area);
        return area;
    }
    static std::vector<uint8_t> frame_of(std::size_t n, uint8_t fill) {
        return std::vector<uint8_t>(n, fill);
    }
};

TEST_F(Receiver, TakesHeadOfFreeListAndQueuesAfterCopy) {
    pkt_buffer* head = free_list.head;
    uint8_t* area = pd_receiver(0, 1, 60, nullptr);
    ASSERT_EQ(area, head->frame);
    EXPECT_EQ(queue_count(&free_list), 2);
    // Between the two calls the buffer is on neither queue (3 - 1 = 2 free, 0 received), so a
    // reader can't pick up a half-copied frame.
    EXPECT_EQ(queue_count(&receive_queue), 0) << "queued before the copy was complete";
    EXPECT_EQ(attention, 0);
    std::memset(area, 0xAB, 60);
    pd_receiver(1, 1, 60, area);
    EXPECT_EQ(receive_queue.head, head);
    EXPECT_EQ(head->received, 60);
    EXPECT_EQ(head->frame[59], 0xAB);
    EXPECT_EQ(attention, 1);
    EXPECT_EQ(spare_state, 0);
}

TEST_F(Receiver, FramesQueueInArrivalOrder) {
    // Lengths 61, 62 and 63 with fill bytes 1, 2 and 3 tell the frames apart. Three frames just
    // use up the pool of three, so none goes to the spare.
    for (uint8_t i = 1; i <= 3; ++i) ASSERT_NE(receive(frame_of(60 + i, i)), nullptr);
    pkt_buffer* b;
    for (uint8_t i = 1; i <= 3; ++i) {
        ASSERT_EQ(queue_get(&receive_queue, &b), 1);
        EXPECT_EQ(b->frame[0], i);
        EXPECT_EQ(b->received, 60 + i);
    }
}

TEST_F(Receiver, LengthLimitOfTheFrameArea) {
    struct {
        uint16_t length;
        // The limit is inclusive: FRAME_AREA is taken and one byte more is refused. A length of 0
        // is taken too. 0xFFFF would pass as -1 if the length were compared as a signed 16-bit
        // number.
        bool taken;
    } cases[] = {
        {0, true}, {1514, true}, {FRAME_AREA, true}, {FRAME_AREA + 1, false}, {0xFFFF, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // A new pool of one buffer for each case also zeroes frames_refused, so the exact counts
        // below don't depend on the cases before.
        fill(1);
        uint8_t* area = pd_receiver(0, 1, c.length, nullptr);
        EXPECT_EQ(area != nullptr, c.taken);
        EXPECT_EQ(frames_refused, c.taken ? 0u : 1u);
        if (!c.taken) {
            EXPECT_EQ(queue_count(&free_list), 1) << "a refused request kept a buffer";
            EXPECT_EQ(spare_state, 0) << "a refused request took the spare";
        } else {
            // The length is already in the record after the request, before any completion call.
            EXPECT_EQ(buffer_of_frame(area)->received, c.length);
        }
    }
}

TEST_F(Receiver, EmptyPoolCatchesOneFrameInTheSpare) {
    empty_pool();
    uint8_t* area = pd_receiver(0, 1, 100, nullptr);
    ASSERT_EQ(area, spare_buffer.frame);
    EXPECT_EQ(spare_state, 1);
    EXPECT_EQ(spare_buffer.received, 100);
    pd_receiver(1, 1, 100, area);
    EXPECT_EQ(spare_state, 2);
    // The spare never joins receive_queue; state 2 together with attention is what announces its
    // frame.
    EXPECT_EQ(receive_queue.head, nullptr);
    EXPECT_EQ(attention, 1);
}

TEST_F(Receiver, SpareLentOrFullRefusesWithoutTouchingState) {
    empty_pool();
    for (uint16_t state : {1, 2}) {
        SCOPED_TRACE(state);
        spare_state = state;
        attention = 0;
        // The count runs on through both passes, so each pass compares with its own starting
        // value.
        uint32_t refused = frames_refused;
        EXPECT_EQ(pd_receiver(0, 1, 60, nullptr), nullptr);
        EXPECT_EQ(frames_refused, refused + 1);
        EXPECT_EQ(spare_state, state);
        EXPECT_EQ(attention, 0) << "a refused frame raised attention";
    }
}

TEST_F(Receiver, PoolFramesStillQueueWhileTheSpareIsFull) {
    // A full spare matters only when the pool is empty; with three buffers free the frame takes
    // the usual way and the spare keeps its state.
    spare_state = 2;
    ASSERT_NE(receive(frame_of(60, 7)), nullptr);
    EXPECT_EQ(queue_count(&receive_queue), 1);
    EXPECT_EQ(spare_state, 2);
    EXPECT_EQ(attention, 1);
}

TEST_F(Receiver, SpareIsFreeAgainOnceAnswered) {
    empty_pool();
    ASSERT_EQ(receive(frame_of(60, 1)), spare_buffer.frame);
    EXPECT_EQ(receive(frame_of(60, 2)), nullptr);
    spare_state = 0;  // the dispatcher answered it
    EXPECT_EQ(receive(frame_of(60, 3)), spare_buffer.frame);
    EXPECT_EQ(spare_buffer.frame[0], 3);
}

TEST_F(Receiver, InjectedThroughTheDriverLandsOnTheQueue) {
    fake_driver drv;
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);
    auto f = frame_of(64, 0x5A);
    EXPECT_TRUE(drv.inject(f.data(), 64));
    ASSERT_NE(receive_queue.head, nullptr);
    EXPECT_EQ(receive_queue.head->received, 64);
    EXPECT_EQ(std::memcmp(receive_queue.head->frame, f.data(), 64), 0);
}

// The driver's thread receives while the main thread moves buffers about, as the
// dispatcher does; no buffer may be lost or appear twice.
TEST_F(Receiver, ConcurrentReceivesConserveBuffers) {
    constexpr std::size_t POOL = 8;  // buffers
    constexpr int FRAMES = 20000;
    fill(POOL);
    fake_driver drv;
    uint16_t handle = 0;
    ASSERT_EQ(pd_open(SERVICE_TYPE_WORD, pd_receiver, &handle), 1);

    std::atomic<bool> done{false};
    std::atomic<int> taken{0};
    std::thread driver([&] {
        uint8_t f[60] = {};
        for (int i = 0; i < FRAMES; ++i) {
            std::memcpy(f, &i, sizeof i);
            if (drv.inject(f, sizeof f)) ++taken;
        }
        done = true;
    });
    int queued = 0, spared = 0;
    pkt_buffer* b;
    for (;;) {
        // Read before the queue is drained: once this is true the driver thread has made its last
        // call, so the rest of the pass sees every frame there will be.
        bool finished = done.load();
        while (queue_get(&receive_queue, &b)) {
            ++queued;
            // Giving the buffer back while the driver is still receiving makes both threads work
            // on free_list and receive_queue at once, which is what the test is about.
            queue_put(&free_list, &b);
        }
        if (spare_state == 2) {
            // Counted before the state goes to 0, since from then on the driver may fill the spare
            // again.
            ++spared;
            spare_state = 0;
        }
        if (finished && !receive_queue.head) break;
        std::this_thread::yield();
    }
    driver.join();
    if (spare_state == 2) ++spared;
    // Each accepted frame must turn up exactly once, on the queue or in the spare. A lost buffer
    // makes the sum too small, a doubled one too large.
    EXPECT_EQ(queued + spared, taken.load());
    EXPECT_EQ(frames_refused, static_cast<uint32_t>(FRAMES - taken.load()))
        << "every frame refused is counted";
    // With both queues at rest, all 8 buffers must be home again.
    EXPECT_EQ(queue_count(&free_list), POOL);
    EXPECT_EQ(queue_count(&receive_queue), 0);
}

}  // namespace
