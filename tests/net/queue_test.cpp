// The buffer queues and the pool fill.
#include <gtest/gtest.h>

#include <vector>

#include "net/pkt_buffer.h"
#include "pc/heap.h"

namespace {

// The buffers of a queue from head to tail, checking the invariants on the way.
std::vector<pkt_buffer*> contents(const pkt_queue& q) {
    std::vector<pkt_buffer*> v;
    for (pkt_buffer* b = q.head; b; b = b->link) v.push_back(b);
    EXPECT_EQ(q.head == nullptr, q.tail == nullptr);
    if (!v.empty()) {
        EXPECT_EQ(q.tail, v.back());
        EXPECT_EQ(q.tail->link, nullptr);
    }
    return v;
}

class Queue : public ::testing::Test {
  protected:
    pkt_buffer b[4]{};
    pkt_queue q{};
};

TEST_F(Queue, GetOnEmptyStoresNullAndReturnsZero) {
    pkt_buffer* got = &b[0];
    EXPECT_EQ(queue_get(&q, &got), 0);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
}

TEST_F(Queue, PutOnEmptyMakesHeadAndTail) {
    pkt_buffer* p = &b[0];
    b[0].link = &b[3];  // stale link from an earlier queue must be cleared
    EXPECT_EQ(queue_put(&q, &p), 1);
    EXPECT_EQ(q.head, &b[0]);
    EXPECT_EQ(q.tail, &b[0]);
    EXPECT_EQ(b[0].link, nullptr);
}

TEST_F(Queue, PutOnNonEmptyLinksAfterTail) {
    for (auto* p : {&b[0], &b[1], &b[2]}) queue_put(&q, &p);
    EXPECT_EQ(contents(q), (std::vector<pkt_buffer*>{&b[0], &b[1], &b[2]}));
}

TEST_F(Queue, GetOfOnlyBufferEmptiesQueue) {
    pkt_buffer* p = &b[1];
    queue_put(&q, &p);
    pkt_buffer* got = nullptr;
    EXPECT_EQ(queue_get(&q, &got), 1);
    EXPECT_EQ(got, &b[1]);
    EXPECT_EQ(q.head, nullptr);
    EXPECT_EQ(q.tail, nullptr);
}

TEST_F(Queue, GetTakesFromHeadAndClearsLink) {
    for (auto* p : {&b[0], &b[1], &b[2]}) queue_put(&q, &p);
    pkt_buffer* got = nullptr;
    EXPECT_EQ(queue_get(&q, &got), 1);
    EXPECT_EQ(got, &b[0]);
    EXPECT_EQ(got->link, nullptr);
    EXPECT_EQ(contents(q), (std::vector<pkt_buffer*>{&b[1], &b[2]}));
    // Down to one and then none: head and tail meet and clear together.
    queue_get(&q, &got);
    EXPECT_EQ(q.head, &b[2]);
    EXPECT_EQ(q.head, q.tail);
    queue_get(&q, &got);
    EXPECT_EQ(got, &b[2]);
    EXPECT_EQ(queue_get(&q, &got), 0);
}

TEST_F(Queue, CountFollowsPutsAndGets) {
    EXPECT_EQ(queue_count(&q), 0);
    for (auto* p : {&b[0], &b[1], &b[2], &b[3]}) queue_put(&q, &p);
    EXPECT_EQ(queue_count(&q), 4);
    pkt_buffer* got;
    queue_get(&q, &got);
    EXPECT_EQ(queue_count(&q), 3);
    queue_put(&q, &got);
    EXPECT_EQ(queue_count(&q), 4);
    EXPECT_EQ(contents(q).back(), &b[0]);
}

TEST(PoolFill, TakesEveryBlockAndPushesAtTheFront) {
    for (std::size_t blocks : {0u, 1u, 5u}) {
        SCOPED_TRACE(blocks);
        heap_init(blocks, sizeof(pkt_buffer));
        pkt_queue pool{};
        pool_fill(&pool);
        EXPECT_EQ(queue_count(&pool), blocks);
        std::vector<pkt_buffer*> v = contents(pool);
        // The arena hands out rising addresses: the last allocation is the head.
        for (std::size_t i = 1; i < v.size(); ++i) EXPECT_GT(v[i - 1], v[i]);
        EXPECT_EQ(far_alloc(1), nullptr) << "pool_fill left memory in the heap";
    }
}

TEST(PoolFill, AddsInFrontOfWhatTheQueueHeld) {
    pkt_buffer existing{};
    pkt_queue pool{};
    pkt_buffer* p = &existing;
    queue_put(&pool, &p);
    heap_init(2, sizeof(pkt_buffer));
    pool_fill(&pool);
    std::vector<pkt_buffer*> v = contents(pool);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.back(), &existing);
}

TEST(PoolFill, BufferRecordLayout) {
    // Code that holds a frame area finds its record by stepping back.
    pkt_buffer b{};
    EXPECT_EQ(buffer_of_frame(b.frame), &b);
    EXPECT_GE(sizeof b.frame, 1514u);
}

}  // namespace
