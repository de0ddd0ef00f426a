// CPU per frame of the whole receive path: Beast bytes through the driver, the ring and the
// processing thread's steps (confirmation, decode into the table, feed payload), beside the
// decoder alone over the same frames, and the reader's stamping of each frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <libdecode/bds_guesser.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/feed/legacy_feed_output.h>
#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/reader/reader_thread.h>
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "drained_clients.h"

namespace {

using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;

constexpr std::uint32_t kStart = 1700000000;

const char* stream_of(std::int64_t aircraft) {
    switch (aircraft) {
        case 1:
            return KIVO_TRAFFIC_1AC;
        case 1000:
            return KIVO_TRAFFIC_1000AC;
        default:
            return KIVO_TRAFFIC_3072AC;
    }
}

// The receive time as the reader stamps it, from the receiver's time of day.
void stamp(ModeSMessage& message, std::uint32_t first_second_of_day) {
    const std::uint32_t since = (message.seconds_of_day + 86400 - first_second_of_day) % 86400;
    message.receive_time = {kStart + since, static_cast<std::int32_t>(message.nanoseconds / 1000)};
}

std::vector<ModeSMessage> frames_of(const char* path) {
    kivo::decoder::BeastBase driver("");
    std::vector<ModeSMessage> frames;
    if (driver.connect((std::string("file://") + path).c_str()) != 0) {
        return frames;
    }
    for (ModeSMessage message{}; driver.get_message(message) >= 0; message = {}) {
        frames.push_back(message);
    }
    return frames;
}

void clear_table() {
    const std::unique_lock lock(kivo::decoder::g_ac_map_mtx);
    kivo::decoder::g_ac_map.clear();
}

// Real steady time; the program clock stands at kStart.
class FixedProgramClock final : public kivo::decoder::DaemonClock {
public:
    Steady::time_point steady_now() const override { return Steady::now(); }
    std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }
    bool program_time(timeval& now) const override {
        now = {kStart, 0};
        return true;
    }
    std::int64_t program_seconds() const override { return kStart; }
    bool program_synchronised_for_gps_time() const override { return true; }
};

// A legacy feed that is always ready and counts the payloads it is handed.
class CountingFeed final : public kivo::decoder::LegacyFeedOutput {
public:
    explicit CountingFeed(const kivo::decoder::DaemonClock& clock)
        : LegacyFeedOutput(clock, kivo::decoder::FrameProcessor::kPassMessages) {}
    std::size_t payloads = 0;

private:
    bool sender_ready() const override { return true; }
    kivo::decoder::FeedFlags feed_flags() const override { return {false, true, false, false}; }
    void push_pb_payloads(std::span<kivo::decoder::FeedPayload> pass) override {
        for (const auto& payload : pass) {
            payloads += payload.ByteSizeLong() != 0 ? 1 : 0;
        }
    }
};

// The processing thread's outputs, with the legacy feed on, over the given ring and decoders.
struct WholePathParts {
    kivo::libdecode::cModeS decoder{kivo::libdecode::BDSGuesserFactory{}.create_bds_guesser()};
    kivo::libdecode::UATDecoder uat;
    kivo::decoder::DecoderSettingsMailbox mailbox;
    kivo::decoder::DfCounters stats{};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    kivo::decoder::MessageRing ring{true};
    FixedProgramClock clock;
    CountingFeed feed{clock};
    kivo::decoder::LocalOutput local{kivo::decoder::g_basestation_server_params};
    kivo::decoder::ProcessingDependencies dependencies;
    kivo::decoder::ProcessingOptions options;

    explicit WholePathParts(int output_type) {
        dependencies.clock = &clock;
        dependencies.ring = &ring;
        dependencies.mode_s = &decoder;
        dependencies.uat = &uat;
        dependencies.settings = &mailbox;
        dependencies.rx_stats = &stats;
        dependencies.monitor = &monitor;
        dependencies.table = &kivo::decoder::g_ac_map;
        dependencies.table_lock = &kivo::decoder::g_ac_map_mtx;
        local.set_output_type(output_type);
        dependencies.outputs.legacy_feed = &feed;
        dependencies.outputs.local = &local;
        options.min_msg_limit = 2;
        options.last_position_map = false;
        dependencies.generate_json = [] { return false; };
    }
};

// Beast bytes through the driver, the ring and the processing steps; the pass ends every
// kPassMessages frames, as the processing thread's does.
void run_whole_path(benchmark::State& state, int output_type) {
    const char* path = stream_of(state.range(0));
    WholePathParts parts(output_type);
    kivo::decoder::MessageRing& ring = parts.ring;
    kivo::libcommon::StopSignal stop;
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        clear_table();
        kivo::decoder::FrameProcessor processor(parts.dependencies, parts.options);
        kivo::decoder::BeastBase driver("");
        driver.connect((std::string("file://") + path).c_str());
        state.ResumeTiming();
        std::uint32_t first = 0;
        bool have_first = false;
        kivo::decoder::ReceivedMessage taken;
        for (ModeSMessage message{}; driver.get_message(message) >= 0; message = {}) {
            if (!have_first) {
                first = message.seconds_of_day;
                have_first = true;
            }
            stamp(message, first);
            const kivo::decoder::ReceivedMessage slot{message};
            ring.push(&slot);
            if (ring.pop_for(&taken, std::chrono::nanoseconds::zero(), &stop) == 1) {
                processor.process(taken);
                // What a pass produced leaves at its end, as on the processing thread.
                if (++frames % kivo::decoder::FrameProcessor::kPassMessages == 0) {
                    processor.flush_pass();
                }
            }
        }
        processor.flush_pass();
    }
    benchmark::DoNotOptimize(parts.feed.payloads);
    state.SetItemsProcessed(frames);
    state.counters["cpu_ns_per_frame"] =
        benchmark::Counter(static_cast<double>(frames) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    clear_table();
}

void BM_WholePath(benchmark::State& state) {
    run_whole_path(state, kivo::decoder::kOutputNone);
}
BENCHMARK(BM_WholePath)->Arg(1)->Arg(1000)->Arg(3072)->Unit(benchmark::kMillisecond);

// The same with BaseStation lines to one client that reads.
void BM_WholePathToBaseStationClient(benchmark::State& state) {
    kivo::decoder::sListenParams& server = kivo::decoder::g_basestation_server_params;
    server.backlog_limit = 64 << 20;  // measures the sends, not the reader's pace
    const bench_support::DrainedClients client(server, 1);
    run_whole_path(state, kivo::decoder::kOutputBaseStation);
    state.counters["clients_left"] = server.count.load();  // 1: every line was made and sent
}
BENCHMARK(BM_WholePathToBaseStationClient)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(3072)
    ->Unit(benchmark::kMillisecond);

// The reference: the decoder alone over the same frames, one record per address.
void BM_DecodeOnly(benchmark::State& state) {
    const auto frames = frames_of(stream_of(state.range(0)));
    std::int64_t decoded = 0;
    for (auto _ : state) {
        state.PauseTiming();
        kivo::libdecode::cModeS decoder(kivo::libdecode::BDSGuesserFactory{}.create_bds_guesser());
        std::map<std::uint32_t, sAircraft> table;
        state.ResumeTiming();
        const std::uint32_t first = frames.empty() ? 0 : frames.front().seconds_of_day;
        for (ModeSMessage message : frames) {
            stamp(message, first);
            decoder.decode(message, table[message.get_addr()]);
            ++decoded;
        }
    }
    state.SetItemsProcessed(decoded);
    state.counters["cpu_ns_per_frame"] =
        benchmark::Counter(static_cast<double>(decoded) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeOnly)->Arg(1)->Arg(1000)->Arg(3072)->Unit(benchmark::kMillisecond);

// GPS time that is valid or not and agrees with every frame it is asked about.
class BenchGpsTime final : public kivo::decoder::ReaderGpsTime {
public:
    explicit BenchGpsTime(bool valid) : m_valid(valid) {}
    bool valid() const override { return m_valid; }
    timekeeping::GPSTimeSupervisor::TodsCheck check(std::uint32_t) const override {
        return {true, 0, kStart / 86400};
    }
    void stop() override {}
    void restart() override {}

private:
    bool m_valid;
};

// The reader's stamping of each frame, stamp_receive_time then note_stamp_clock, with a program
// clock never synchronised for GPS time: GPS time valid (every frame GPS-stamped, the table on
// the receiver's time), not valid after a GPS stamp (every frame on the receiver's time), and
// no GPS time at all (a Beast: every frame on the program clock). Argument: 0, 1 and 2.
void BM_StampFrames(benchmark::State& state) {
    auto frames = frames_of(stream_of(1000));
    const BenchGpsTime gps(state.range(0) == 0);
    const kivo::decoder::ReaderGpsTime* given = state.range(0) == 2 ? nullptr : &gps;
    const kivo::decoder::ProgramClockTrust clock{true, false};
    const timeval now{kStart, 500000};
    kivo::decoder::StampClock stamps;
    auto at = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    if (given != nullptr) {
        stamps.took_receiver_time(std::int64_t{kStart} * 1'000'000, at);
    }
    std::int64_t stamped = 0;
    for (auto _ : state) {
        for (ModeSMessage& message : frames) {
            at += std::chrono::microseconds(45);  // 22,000 frames/s
            kivo::decoder::stamp_receive_time(message, now, clock, given);
            kivo::decoder::note_stamp_clock(stamps, message, clock, at);
            benchmark::DoNotOptimize(message.receive_time);
        }
        stamped += static_cast<std::int64_t>(frames.size());
    }
    state.SetItemsProcessed(stamped);
    state.counters["cpu_ns_per_frame"] =
        benchmark::Counter(static_cast<double>(stamped) / 1e9,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StampFrames)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
