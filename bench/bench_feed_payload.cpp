// Cost of turning a full aircraft table into legacy feed payloads, per record.

#include <benchmark/benchmark.h>

#include <sys/time.h>

#include <cstdint>
#include <vector>

#include "libdecode/aircraft.h"
#include "sbs1tcp/feed/feed_payload.h"

namespace {

using kivo::libdecode::sAircraft;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::size_t kTableCapacity = 3072;

// A busy airborne aircraft: every value the payload can carry known and fresh, the rings full,
// so each record takes every branch of the conversion.
sAircraft busy_aircraft(std::uint32_t address, std::uint32_t now) {
    sAircraft a;
    a.address = address;
    a.last_message_time = {now, 250'000};
    a.position_time = {now, 250'000};
    a.lat = 52.0 + address % 100 * 0.01;
    a.lon = 4.0 + address % 77 * 0.01;
    a.altitude = 30'000 + static_cast<std::int32_t>(address % 40) * 100;
    a.gnss_altitude = a.altitude + 250;
    a.track = 123.4F;
    a.heading = 120.9F;
    a.roll_angle = -3.5F;
    a.vertical_rate = -640;
    a.callsign = "KLM1023";
    a.nic = 8;
    a.identification_byte = 0x23;
    a.position_df = 17;
    a.wind_direction = 250;
    a.wind_speed = 45;
    a.bds_wind_direction = 248;
    a.bds_wind_speed = 47;
    a.selected_track = 120;
    a.emergency_state = 0;
    a.tcas_status = 1;
    a.timestamp_validated = 1;
    const std::int64_t ns = kivo::libdecode::seconds_to_ns(now);
    for (int i = 0; i < 9; ++i) {
        a.squawk_history.push(0x1000, ns - kivo::libdecode::seconds_to_ns(9 - i));
    }
    for (int i = 0; i < 5; ++i) {
        const std::int64_t t = ns - kivo::libdecode::seconds_to_ns(5 - i);
        a.ground_speed_history.push(450 + i, t);
        a.ias_history.push(280 + i % 2, t);
        a.tas_history.push(460 + i % 2, t);
        a.mach_history.push(780, t);
        a.sat_history.push(-45, t);
        a.oat_history.push(-44, t);
    }
    a.baro_setting.set_adsb(1013, ns);
    a.mcp_altitude.set_adsb(32'000, ns);
    a.fms_altitude.set_commb(32'000, ns);
    a.autopilot_modes.set_adsb({0x05, 0x7F}, ns);
    a.selected_heading.set_adsb(121, ns);
    for (const unsigned b : {bit::altitude,
                             bit::position,
                             bit::track,
                             bit::squawk,
                             bit::callsign,
                             bit::vertical_rate,
                             bit::ias,
                             bit::ground_speed,
                             bit::heading,
                             bit::tas,
                             bit::mach,
                             bit::selected_heading,
                             bit::selected_track,
                             bit::autopilot_modes,
                             bit::baro_setting,
                             bit::wind,
                             bit::mcp_altitude,
                             bit::fms_altitude,
                             bit::nic,
                             bit::gnss_altitude,
                             bit::oat,
                             bit::identification,
                             bit::emergency_state,
                             bit::tcas_status,
                             bit::sat,
                             bit::bds_wind,
                             bit::roll_angle}) {
        a.valid |= bit::mask(b);
        a.update_time[b] = static_cast<std::uint32_t>(now);
    }
    a.updated = bit::mask(bit::position) | bit::mask(bit::altitude);
    return a;
}

void BM_ConvertFullTable(benchmark::State& state) {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::vector<sAircraft> table;
    table.reserve(kTableCapacity);
    for (std::uint32_t i = 0; i < kTableCapacity; ++i) {
        table.push_back(busy_aircraft(0x400000 + i * 37, static_cast<std::uint32_t>(now.tv_sec)));
    }
    const auto first = network_utils_convert_sAircraftToProtoPayload(
        table.front(), ProtoConversionFlags::ValidFields);
    if (!first.ac().has_squawk() || !first.ac().has_ground_speed() || !first.ems().has_qnh() ||
        !first.ems().has_outside_air_temperature() || !first.ems().has_ias()) {
        state.SkipWithError("the records do not take every branch of the conversion");
        return;
    }
    for (auto _ : state) {
        for (const sAircraft& aircraft : table) {
            auto payload = network_utils_convert_sAircraftToProtoPayload(
                aircraft, ProtoConversionFlags::ValidFields);
            benchmark::DoNotOptimize(payload);
        }
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kTableCapacity));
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
