// The rings against a model: overwrites, time-outs, waits for room and hand-over across threads.

#include "libcommon/cring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <random>
#include <thread>
#include <vector>

#include <test_support/stop_cases.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Cring, PushIntoFullRingOverwritesTheOldest) {
    auto ring = std::make_unique<cring<int, 1024>>(true);
    for (int i = 1; i <= 1025; ++i) {
        ring->push(&i);
    }
    EXPECT_EQ(ring->count(), 1024u);
    EXPECT_TRUE(ring->full());
    int head = 0;
    ring->head(head);
    EXPECT_EQ(head, 2);
    for (int expected = 2; expected <= 1025; ++expected) {
        int out = 0;
        ASSERT_EQ(ring->pop(&out, 0), 1);
        ASSERT_EQ(out, expected);
    }
    EXPECT_EQ(ring->count(), 0u);
}

TEST(Cring, BlockLongerThanTheRingKeepsItsLastElements) {
    auto ring = std::make_unique<cring<unsigned char, 4096>>(true);
    std::vector<unsigned char> block(5000);
    for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<unsigned char>(i * 7);
    }
    ring->push(block.data(), static_cast<unsigned>(block.size()));
    ASSERT_EQ(ring->count(), 4096u);
    for (std::size_t i = 5000 - 4096; i < 5000; ++i) {
        unsigned char out = 0;
        ASSERT_EQ(ring->pop(&out, 0), 1);
        ASSERT_EQ(out, block[i]) << "byte " << i;
    }
}

TEST(Cring, EmptyRingLeavesHeadArgumentAndDropAlone) {
    cring<int, 4> ring(false);
    int out = 42;
    ring.head(out);
    EXPECT_EQ(out, 42);
    ring.drop();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_EQ(ring.pop(&out, 0), 0);
    EXPECT_EQ(out, 42);
}

TEST(Cring, FlushEmptiesAFullRing) {
    cring<int, 4> ring(true);
    for (int i = 0; i < 6; ++i) {
        ring.push(&i);
    }
    ring.flush();
    EXPECT_EQ(ring.count(), 0u);
    EXPECT_FALSE(ring.full());
    const int items[] = {10, 11, 12, 13, 14};
    ring.push(items, 5);
    int out = 0;
    ring.head(out);
    EXPECT_EQ(out, 11);
}

// Every operation against a plain model of overwrite-oldest, over many
// wrap-arounds and block sizes on both sides of the capacity.
TEST(Cring, MatchesAModelOverRandomOperations) {
    constexpr unsigned kSlots = 13;  // not a power of two, to exercise the index wrap
    cring<std::uint16_t, kSlots> ring(false);
    std::deque<std::uint16_t> model;
    std::mt19937 rng(7);
    std::uint16_t next = 0;
    for (int step = 0; step < 20000; ++step) {
        switch (rng() % 6) {
            case 0: {
                ring.push(&next);
                model.push_back(next++);
                break;
            }
            case 1: {
                std::vector<std::uint16_t> block(rng() % (2 * kSlots + 3));
                for (auto& v : block) {
                    v = next++;
                }
                ring.push(block.data(), static_cast<unsigned>(block.size()));
                model.insert(model.end(), block.begin(), block.end());
                break;
            }
            case 2:
            case 3: {
                std::uint16_t out = 0xFFFF;
                const int got = ring.pop(&out, 4);
                ASSERT_EQ(got, model.empty() ? 0 : 1);
                if (got == 1) {
                    ASSERT_EQ(out, model.front());
                    model.pop_front();
                }
                break;
            }
            case 4: {
                ring.drop();
                if (!model.empty()) {
                    model.pop_front();
                }
                break;
            }
            default:
                if (rng() % 50 == 0) {
                    ring.flush();
                    model.clear();
                }
                break;
        }
        while (model.size() > kSlots) {
            model.pop_front();
        }
        ASSERT_EQ(ring.count(), model.size()) << "step " << step;
        ASSERT_EQ(ring.full(), model.size() == kSlots);
        if (!model.empty()) {
            std::uint16_t head = 0;
            ring.head(head);
            ASSERT_EQ(head, model.front()) << "step " << step;
        }
    }
}

TEST(Cring, PopTimeOuts) {
    cring<int, 8> synced(true);
    cring<int, 8> unsynced(false);
    int out = 0;

    auto start = Clock::now();
    EXPECT_EQ(synced.pop(&out, 0), 0);
    EXPECT_EQ(unsynced.pop(&out, 60), 0);  // an unsynchronised ring never waits
    EXPECT_LT(Clock::now() - start, 30s);  // half of the minute it would wait

    start = Clock::now();
    EXPECT_EQ(synced.pop_for(&out, 50ms), 0);
    EXPECT_GE(Clock::now() - start, 50ms);

    start = Clock::now();
    EXPECT_EQ(synced.pop(&out, 1), 0);  // whole seconds
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, 1s);
    EXPECT_LT(waited, 30s) << "far beyond a loaded machine's delay, far short of a minute";
}

TEST(Cring, PushFromAnotherThreadEndsTheWait) {
    cring<int, 8> ring(true);
    std::thread producer([&] {
        std::this_thread::sleep_for(50ms);
        const int value = 77;
        ring.push(&value);
    });
    int out = 0;
    const auto start = Clock::now();
    const int got = ring.pop(&out, 10);
    const auto waited = Clock::now() - start;
    producer.join();
    EXPECT_EQ(got, 1);
    EXPECT_EQ(out, 77);
    EXPECT_LT(waited, 5s);
}

TEST(Cring, StopRequestEndsAnEmptyPopAtOnce) {
    cring<int, 8> ring(true);
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            int out = 0;
            EXPECT_EQ(ring.pop(&out, 30, &stop), 0);
        },
        stop_cases::WaitKind::condition);
    // A stop only ends waits: what the ring holds is still handed out.
    kivo::libcommon::StopSignal stopped;
    stopped.request();
    const int value = 5;
    ring.push(&value);
    int out = 0;
    EXPECT_EQ(ring.pop(&out, 30, &stopped), 1);
    EXPECT_EQ(out, 5);
}

// Users count their losses from push's result or from the running total.
TEST(Cring, PushReportsWhatItOverwrote) {
    cring<int, 4> ring(true);
    const int items[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    const struct {
        unsigned n;  // 1: the single push, else a block push of items[0..n)
        unsigned lost;
        std::uint64_t total;
        const char* why;
    } steps[] = {
        {3, 0, 0, "room for the whole block"},
        {1, 0, 0, "the last free slot"},
        {1, 1, 1, "a single push into a full ring loses one"},
        {2, 2, 3, "a block into a full ring loses as many"},
        {10, 10, 13, "a block longer than the ring: 4 old ones and its own first 6"},
    };
    for (const auto& step : steps) {
        const unsigned lost = step.n == 1 ? ring.push(&items[0]) : ring.push(items, step.n);
        EXPECT_EQ(lost, step.lost) << step.why;
        EXPECT_EQ(ring.overwritten(), step.total) << step.why;
    }
    int head = 0;
    ring.head(head);
    EXPECT_EQ(head, 7) << "the block's last four survive";
}

// One producer, one consumer, as the reader and processing threads use the
// message ring: with the producer holding back while the ring is full, every
// element arrives once and in order.
TEST(Cring, TwoThreadHandOverLosesNothing) {
    constexpr std::uint32_t kMessages = 200000;
    auto ring = std::make_unique<cring<std::uint32_t, 1024>>(true);
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (std::uint32_t i = 0; i < kMessages && !stop; ++i) {
            while (ring->full() && !stop) {
                std::this_thread::yield();
            }
            ring->push(&i);
        }
    });
    std::uint32_t expected = 0;
    while (expected < kMessages) {
        std::uint32_t out = 0;
        if (ring->pop(&out, 2) == 1) {
            if (out != expected) {
                ADD_FAILURE() << "got " << out << ", expected " << expected;
                break;
            }
            ++expected;
        }
    }
    stop = true;
    producer.join();
    EXPECT_EQ(expected, kMessages);
    EXPECT_EQ(ring->count(), 0u);
}

// Blocks taken at once come out oldest first, across the wrap, never more than asked or held.
TEST(Cring, PopSomeTakesUpToWhatIsAskedInOrder) {
    const struct {
        unsigned skip;  // pushed and taken first, to move the read index round the wrap
        unsigned held;
        unsigned max;
        unsigned taken;
    } cases[] = {
        {0, 0, 4, 0}, {0, 3, 2, 2}, {0, 3, 8, 3}, {3, 5, 5, 5}, {4, 5, 3, 3}, {2, 5, 0, 0},
    };
    for (const auto& c : cases) {
        cring<int, 5> ring(true);
        int value = 0;
        for (unsigned i = 0; i < c.skip; ++i, ++value) {
            ring.push(&value);
            int out = 0;
            ring.pop(&out, 0);
        }
        const int first = value;
        for (unsigned i = 0; i < c.held; ++i, ++value) {
            ring.push(&value);
        }
        int out[8] = {};
        ASSERT_EQ(ring.pop_some(out, c.max, 0ms), c.taken) << c.skip << "/" << c.held;
        for (unsigned i = 0; i < c.taken; ++i) {
            EXPECT_EQ(out[i], first + static_cast<int>(i)) << c.skip << "/" << c.held;
        }
        EXPECT_EQ(ring.count(), c.held - c.taken);
    }
}

// A producer that waits for room loses nothing to a consumer slower than it, whatever the
// block sizes on either side.
TEST(Cring, WaitingProducerLosesNothing) {
    constexpr std::uint32_t kMessages = 100000;
    auto ring = std::make_unique<cring<std::uint32_t, 64>>(true);
    // Joined on every way out, so a failed assertion below reports instead of terminating.
    std::jthread producer([&] {
        const std::uint32_t sizes[] = {1, 7, 64, 33, 2};
        std::uint32_t block[64];
        for (std::uint32_t next = 0, turn = 0; next < kMessages; ++turn) {
            const std::uint32_t n = std::min(sizes[turn % 5], kMessages - next);
            for (std::uint32_t i = 0; i < n; ++i) {
                block[i] = next + i;
            }
            ring->push_waiting(block, n, 10s);
            next += n;
        }
    });
    std::uint32_t expected = 0;
    std::uint32_t out[16];
    for (unsigned max = 1; expected < kMessages; max = max % 16 + 1) {
        const unsigned got = ring->pop_some(out, max, 2s);
        ASSERT_GT(got, 0u) << "nothing came for 2 s after message " << expected;
        for (unsigned i = 0; i < got; ++i) {
            ASSERT_EQ(out[i], expected++);
        }
    }
    producer.join();
    EXPECT_EQ(ring->overwritten(), 0u);
}

// A consumer that does not take: the wait runs out once and overwrites; later pushes do not
// wait again until the consumer takes something.
TEST(Cring, WaitForRoomIsBoundedAndNotRepeatedForAStuckConsumer) {
    cring<int, 2> ring(true);
    const int items[] = {1, 2, 3, 4};
    EXPECT_EQ(ring.push_waiting(items, 2, 10s), 0u) << "room: no wait";

    auto start = Clock::now();
    EXPECT_EQ(ring.push_waiting(&items[2], 1, 50ms), 1u);
    EXPECT_GE(Clock::now() - start, 50ms);

    start = Clock::now();
    EXPECT_EQ(ring.push_waiting(&items[3], 1, 30s), 1u) << "the consumer is stuck";
    EXPECT_LT(Clock::now() - start, 10s);

    int out = 0;
    ASSERT_EQ(ring.pop(&out, 0), 1);
    EXPECT_EQ(out, 3);
    EXPECT_EQ(ring.push_waiting(&items[0], 1, 30s), 0u) << "the slot it freed";
    start = Clock::now();
    EXPECT_EQ(ring.push_waiting(&items[1], 1, 50ms), 1u) << "it took something: waited again";
    EXPECT_GE(Clock::now() - start, 50ms);
    EXPECT_EQ(ring.overwritten(), 3u);
}

TEST(Cring, StopRequestEndsAWaitForRoom) {
    const int items[] = {1, 2, 3};
    stop_cases::expect_stop_ends_wait(
        [&](const kivo::libcommon::StopSignal& stop) {
            cring<int, 2> full(true);
            full.push(items, 2);
            EXPECT_EQ(full.push_waiting(&items[2], 1, 30s, &stop), 1u) << "overwrites on a stop";
        },
        stop_cases::WaitKind::condition);
}

}  // namespace
