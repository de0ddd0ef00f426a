// Message ring hand-over: one producer thread (the reader) and one consumer (the processing
// thread), the producer holding back while the ring is full so nothing is overwritten. With
// argument 1 the consumer's pops watch a stop request, as the processing thread's do.
#include <benchmark/benchmark.h>
#include <libcommon/cring.h>
#include <libcommon/stop_signal.h>
#include <libdecode/mode_s_message.h>
#include <libdecode/uat_message.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <variant>
#include <vector>

namespace {

using Element = std::variant<kivo::libdecode::ModeSMessage, kivo::libdecode::UATMessage>;
constexpr unsigned kRingSlots = 1024;
constexpr std::uint32_t kBatch = 200000;

void BM_RingOneProducerOneConsumer(benchmark::State& state) {
    static cring<Element, kRingSlots> ring(true);
    const kivo::libcommon::StopSignal stop;
    const kivo::libcommon::StopSignal* watched = state.range(0) != 0 ? &stop : nullptr;
    std::uint64_t handed_over = 0;
    for (auto _ : state) {
        std::thread producer([] {
            kivo::libdecode::ModeSMessage message{};
            for (std::uint32_t i = 0; i < kBatch; ++i) {
                message.address = i;
                while (ring.full()) {
                    std::this_thread::yield();
                }
                const Element element = message;
                ring.push(&element);
            }
        });
        Element out;
        std::uint32_t expected = 0;
        bool in_order = true;
        while (expected < kBatch) {
            if (ring.pop_for(&out, std::chrono::milliseconds(100), watched) == 1) {
                in_order = in_order && std::get<0>(out).address == expected;
                ++expected;
            }
        }
        producer.join();
        if (!in_order) {
            state.SkipWithError("message lost or out of order");
            break;
        }
        handed_over += expected;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handed_over));
}
BENCHMARK(BM_RingOneProducerOneConsumer)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same hand-over as the reader and the processing thread make it: the producer pushes the
// frames of one read as a block, waiting for room, and the consumer takes up to a block under
// one lock.
void BM_RingBlocks(benchmark::State& state) {
    static cring<Element, 8192> ring(true);
    constexpr unsigned kBlock = 64;
    std::uint64_t handed_over = 0;
    for (auto _ : state) {
        std::thread producer([] {
            std::vector<Element> block(kBlock);
            for (std::uint32_t i = 0; i < kBatch; i += kBlock) {
                for (unsigned j = 0; j < kBlock; ++j) {
                    kivo::libdecode::ModeSMessage message{};
                    message.address = i + j;
                    block[j] = message;
                }
                ring.push_waiting(block.data(), kBlock, std::chrono::seconds(1));
            }
        });
        std::vector<Element> out(kBlock);
        std::uint32_t expected = 0;
        bool in_order = true;
        while (expected < kBatch) {
            const unsigned got = ring.pop_some(out.data(), kBlock, std::chrono::milliseconds(100));
            for (unsigned j = 0; j < got; ++j) {
                in_order = in_order && std::get<0>(out[j]).address == expected;
                ++expected;
            }
        }
        producer.join();
        if (!in_order || ring.overwritten() != 0) {
            state.SkipWithError("message lost or out of order");
            break;
        }
        handed_over += expected;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(handed_over));
}
BENCHMARK(BM_RingBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
