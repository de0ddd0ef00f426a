// The queue of frame batches between the processing thread and the MLAT link.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include <sbs1tcp/mlat/mlat_batch_queue.h>

namespace {

using kivo::decoder::mlat::BatchQueue;
using namespace std::chrono_literals;

const BatchQueue::Clock::time_point kNow = BatchQueue::Clock::time_point{} + 1h;

// A batch told apart by its first payload word.
sPacket batch(std::uint32_t number) {
    sPacket p;
    p.setType(71);
    p.setLength(8);
    p.writeU32(0, number);
    return p;
}

std::vector<std::uint32_t> drain(BatchQueue& queue) {
    std::vector<std::uint32_t> numbers;
    for (sPacket p; queue.pop(p);) {
        numbers.push_back(*p.readU32(0));
    }
    return numbers;
}

// A link that takes nothing costs the oldest batches: the newest 64 wait, every loss counted.
TEST(MlatBatchQueue, FullQueueDropsTheOldestAndCountsThem) {
    BatchQueue queue;
    queue.open();
    const std::uint64_t session = queue.session();
    constexpr std::uint32_t kPushed = BatchQueue::kCapacity + 3;
    for (std::uint32_t n = 0; n < kPushed; ++n) {
        EXPECT_TRUE(queue.push(batch(n), session, kNow)) << n;
    }
    EXPECT_EQ(queue.size(), BatchQueue::kCapacity);
    EXPECT_EQ(queue.lost_total(), 3u);
    std::vector<std::uint32_t> kept;
    for (std::uint32_t n = 3; n < kPushed; ++n) {
        kept.push_back(n);
    }
    EXPECT_EQ(drain(queue), kept) << "oldest first, the first three gone";
}

// The end of a session empties the queue and counts what it held; batches gathered in it are
// refused (and counted) afterwards, also once the next session is open.
TEST(MlatBatchQueue, DisconnectEmptiesAndCountsAndNoBatchReachesTheNextSession) {
    BatchQueue queue;
    EXPECT_FALSE(queue.push(batch(0), queue.session(), kNow)) << "no session open yet";
    queue.open();
    const std::uint64_t first = queue.session();
    for (std::uint32_t n = 1; n <= 5; ++n) {
        queue.push(batch(n), first, kNow);
    }
    queue.close(kNow);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.lost_total(), 1u + 5u);
    queue.open();
    EXPECT_NE(queue.session(), first);
    EXPECT_FALSE(queue.push(batch(6), first, kNow)) << "gathered in the session that ended";
    EXPECT_TRUE(queue.push(batch(7), queue.session(), kNow));
    EXPECT_EQ(drain(queue), std::vector<std::uint32_t>{7});
    EXPECT_EQ(queue.lost_total(), 7u);
}

// The first loss is reported at once, the ones after it together once the interval is over,
// and what is still pending at the end is taken whole.
TEST(MlatBatchQueue, LossesAreReportedOncePerInterval) {
    BatchQueue queue(1min);
    queue.open();
    const std::uint64_t session = queue.session();
    for (std::uint32_t n = 0; n <= BatchQueue::kCapacity; ++n) {
        queue.push(batch(n), session, kNow);
    }
    EXPECT_EQ(queue.lost_due(kNow), 1u);
    EXPECT_FALSE(queue.lost_due_at()) << "nothing pending";
    queue.push(batch(100), session, kNow + 1s);
    queue.close(kNow + 2s);
    EXPECT_EQ(queue.lost_due(kNow + 59s), 0u);
    EXPECT_EQ(queue.lost_due_at(), kNow + 1min);
    EXPECT_EQ(queue.lost_due(kNow + 1min), 1u + BatchQueue::kCapacity);
    queue.push(batch(101), session, kNow + 61s);
    EXPECT_EQ(queue.take_lost(), 1u) << "the last report takes what is pending";
    EXPECT_EQ(queue.lost_total(), 2u + BatchQueue::kCapacity + 1u);
}

}  // namespace
