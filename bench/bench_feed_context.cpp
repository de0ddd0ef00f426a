// Cost of the legacy feed's batching on the processing thread (one merge and cut attempt per
// aircraft update) and of packing a batch into data packets on the network thread.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "bs/bs_context.h"

namespace {

using bs::BSContext;
using Payload = kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;

constexpr std::int64_t kNow = 1'700'000'000;

// A typical airborne update: position, altitude, speeds, callsign and a few EMS values.
Payload update(std::uint32_t address) {
    Payload p;
    kivo::proto::AC& ac = *p.mutable_ac();
    ac.set_icao24address(address);
    ac.set_latitude(52.0f + static_cast<float>(address % 100) * 0.01f);
    ac.set_longitude(4.0f);
    ac.set_altitude(30'000);
    ac.set_track(123);
    ac.set_ground_speed(450);
    ac.set_vertical_speed(-640);
    ac.set_callsign("KLM1023");
    ac.set_flags(4);
    ac.set_timestamp_msec(static_cast<std::uint64_t>(kNow) * 1000);
    ac.set_nic(8);
    kivo::proto::EMS& ems = *p.mutable_ems();
    ems.set_ias(280);
    ems.set_tas(460);
    ems.set_mach(780);
    ems.set_altitude_mcp(31'000);
    ems.set_position_source(5);
    return p;
}

std::shared_ptr<BSContext> context() {
    BSContext::Seams seams;
    seams.time_source = [] { return kNow; };
    return bs::create_network_context(BSContext::PayloadType::PROTOBUF, seams);
}

// One aircraft update as the processing thread hands it over, over a busy sky of 300
// aircraft: a merge into the current batch and a cut attempt (a cut every 5 s).
void BM_FeedMergeAndCut(benchmark::State& state) {
    auto ctx = context();
    const std::uint32_t aircraft = 300;
    std::uint32_t i = 0;
    for (auto _ : state) {
        ctx->push_protobuf_payload(update(0x400000 + i % aircraft));
        benchmark::DoNotOptimize(ctx->trigger_network_push());
        if (ctx->is_pending()) {
            ctx->take_batch();
            ctx->mark_sent();
        }
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FeedMergeAndCut);

// Packing a batch of 300 aircraft into type-42 packets, written to a local socket pair whose
// far end a thread drains; per aircraft.
void BM_FeedPackBatch(benchmark::State& state) {
    auto ctx = context();
    int pair[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    cprotocol link;
    link.assign(pair[0], PROTO_MODE::TCP);
    std::thread drain([fd = pair[1]] {
        char buffer[65536];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
    });
    const std::uint32_t aircraft = 300;
    unsigned sent = 0, packets = 0, outdated = 0, ignored = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto batch = std::make_shared<BSContext::Batch>();
        for (std::uint32_t a = 0; a < aircraft; ++a) {
            (*batch)[0x400000 + a] = update(0x400000 + a);
        }
        state.ResumeTiming();
        benchmark::DoNotOptimize(
            ctx->send_pb_structures(link, batch, sent, packets, outdated, ignored));
    }
    link.disconnect();
    ::shutdown(pair[1], SHUT_RDWR);
    drain.join();
    ::close(pair[1]);
    state.SetItemsProcessed(state.iterations() * aircraft);
    state.counters["packets_per_batch"] =
        static_cast<double>(packets) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_FeedPackBatch);

// The same updates as the processing thread hands them over now: one pass of 64 at a time,
// rebuilt into the payload objects of the pass before, merged under one lock with one cut
// attempt; per update.
void BM_FeedMergeAndCutPass(benchmark::State& state) {
    constexpr std::uint32_t kPass = 64;
    auto ctx = context();
    const std::uint32_t aircraft = 300;
    std::vector<Payload> built(aircraft);
    for (std::uint32_t a = 0; a < aircraft; ++a) {
        built[a] = update(0x400000 + a);
    }
    std::vector<Payload> pass(kPass);
    std::uint32_t i = 0;
    for (auto _ : state) {
        for (Payload& payload : pass) {
            payload.CopyFrom(built[i++ % aircraft]);
        }
        ctx->push_protobuf_payloads(pass);
        benchmark::DoNotOptimize(ctx->trigger_network_push());
        if (ctx->is_pending()) {
            ctx->take_batch();
            ctx->mark_sent();
        }
    }
    state.SetItemsProcessed(state.iterations() * kPass);
}
BENCHMARK(BM_FeedMergeAndCutPass);

}  // namespace
