// Cost of turning a full aircraft table into legacy feed payloads, per record.

#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "libdecode/aircraft.h"
#include "sbs1tcp/feed/feed_payload.h"

#include <test_support/full_aircraft_record.h>

namespace {

using kivo::libdecode::sAircraft;

// Both benchmarks build this many records and divide by it for per_record, so changing it alters
// the time of an iteration while per_record stays a per-aircraft figure.
constexpr std::size_t kTableCapacity = 3072;

// The full record, spread over the map and the levels by its address.
sAircraft busy_aircraft(std::uint32_t address, std::uint32_t now) {
    // The remainders are taken before the scaling, so altitude runs from 30,000 to 33,900 in steps
    // of 100. Address 0x400000 (4194304) leaves 24, 4 and 37, giving altitude 32,400, GNSS
    // altitude 32,650, latitude 52.04 and longitude 4.37.
    const std::int32_t altitude = 30'000 + static_cast<std::int32_t>(address % 40) * 100;
    return test_support::full_aircraft_record({.address = address,
                                               .now = now,
                                               .lat = 52.0 + address % 100 * 0.01,
                                               .lon = 4.0 + address % 77 * 0.01,
                                               .altitude = altitude,
                                               .gnss_altitude = altitude + 250,
                                               .selected_altitude = 32'000});
}

void BM_ConvertFullTable(benchmark::State& state) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::vector<sAircraft> table;
    table.reserve(kTableCapacity);
    for (std::uint32_t i = 0; i < kTableCapacity; ++i) {
        // The stride of 37 shares no factor with 40, 100 or 77, so successive records step through
        // every altitude, latitude and longitude offset. The last address still fits in 24 bits.
        table.push_back(busy_aircraft(0x400000 + i * 37, static_cast<std::uint32_t>(now.tv_sec)));
    }
    // One untimed conversion checks that optional fields are really filled, since skipped branches
    // would make the timing look too cheap. The first record can stand for the rest because they
    // differ only in values derived from the address.
    const auto first = network_utils_convert_sAircraftToProtoPayload(
        table.front(), ProtoConversionFlags::ValidFields);
    if (!first.ac().has_squawk() || !first.ac().has_ground_speed() || !first.ems().has_qnh() ||
        !first.ems().has_outside_air_temperature() || !first.ems().has_ias()) {
        state.SkipWithError("the records do not take every branch of the conversion");
        return;
    }
    for (auto _ : state) {
        for (const sAircraft& aircraft : table) {
            // The payload is built and destroyed for each record, so its allocations and their
            // release are part of the measured time.
            auto payload = network_utils_convert_sAircraftToProtoPayload(
                aircraft, ProtoConversionFlags::ValidFields);
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTableCapacity));
    // The rate flag multiplies by the iterations and divides by the elapsed time, and the
    // inversion turns records per second into seconds per record: a pass of 3.072 ms reports 1
    // microsecond.
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(kTableCapacity),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertFullTable)->Unit(benchmark::kMillisecond);

// The same conversion into one payload object used again and again, as the processing thread
// does now.
void BM_ConvertFullTableIntoReused(benchmark::State& state) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::vector<sAircraft> table;
    table.reserve(kTableCapacity);
    for (std::uint32_t i = 0; i < kTableCapacity; ++i) {
        table.push_back(busy_aircraft(0x400000 + i * 37, static_cast<std::uint32_t>(now.tv_sec)));
    }
    // Declared outside both loops so that memory it holds can carry over between records and
    // passes; moving it inside would measure what BM_ConvertFullTable does.
    kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD payload;
    for (auto _ : state) {
        for (const sAircraft& aircraft : table) {
            network_utils_convert_sAircraftToProtoPayload(
                aircraft, ProtoConversionFlags::ValidFields, payload);
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTableCapacity));
    state.counters["per_record"] = benchmark::Counter(
        static_cast<double>(kTableCapacity),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConvertFullTableIntoReused)->Unit(benchmark::kMillisecond);

}  // namespace
