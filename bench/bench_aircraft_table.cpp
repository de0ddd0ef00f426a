// The aircraft table full (3072 aircraft) under a stream of frames: the cost of the look-up
// with its update, the MLAT choice over the whole table, and the heap each record takes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sbs1tcp/processing/aircraft_table.h>

namespace {

using kivo::decoder::g_ac_map;
using kivo::decoder::g_ac_map_mtx;
using kivo::decoder::g_ac_map_size;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::int64_t kNow = 1'700'000'000;

// Spread over the 24-bit space like real addresses, not one dense block.
std::uint32_t address_of(std::uint32_t i) {
    return (i * 2654435761U) & 0xFFFFFFU;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

// This process's anonymous resident memory in KiB.
double rss_anon_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("RssAnon:", 0) == 0) {
            return std::stod(line.substr(8));
        }
    }
    return 0;
}

// Fills the table from empty; the heap and resident bytes the first fill of the process took
// (later fills reuse what it made resident).
struct FillCost {
    std::size_t heap = 0;
    double rss_kib = 0;
};

FillCost fill_table() {
    static std::optional<FillCost> first;
    {
        std::unique_lock lock(g_ac_map_mtx);
        g_ac_map.clear();
    }
    const std::size_t heap_before = heap_in_use();
    const double rss_before = rss_anon_kib();
    for (std::uint32_t i = 0; i < g_ac_map_size; ++i) {
        auto* aircraft =
            kivo::decoder::get_acc_locked(address_of(i), kivo::libcommon::steady_clock());
        aircraft->valid = bit::mask(bit::position);
        aircraft->position_time.tv_sec = static_cast<std::uint32_t>(kNow);
        aircraft->altitude = 30000;
        aircraft->nic = 8;
        aircraft->callsign = "KLM1023";
    }
    if (!first) {
        first = FillCost{heap_in_use() - heap_before, rss_anon_kib() - rss_before};
    }
    return *first;
}

void BM_LookUpAndUpdate(benchmark::State& state) {
    const FillCost cost = fill_table();
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto* aircraft =
            kivo::decoder::get_acc_locked(address_of(i), kivo::libcommon::steady_clock());
        ++aircraft->update_time[0];
        aircraft->altitude += 25;
        benchmark::DoNotOptimize(aircraft);
        i = (i + 7) % g_ac_map_size;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["heap_bytes_per_aircraft"] =
        static_cast<double>(cost.heap) / static_cast<double>(g_ac_map_size);
    state.counters["resident_bytes_per_aircraft"] =
        cost.rss_kib * 1024 / static_cast<double>(g_ac_map_size);
    state.counters["sizeof_record"] = sizeof(kivo::libdecode::sAircraft);
    state.counters["rss_anon_kib_full_table"] = rss_anon_kib();
}
BENCHMARK(BM_LookUpAndUpdate);

void BM_FindBestOverFullTable(benchmark::State& state) {
    fill_table();
    std::vector<kivo::decoder::mlat_message_sync_offer> offers(40);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kivo::decoder::find_best_adsb_aircraft(
            address_of(5), 40, offers.data(), {kNow, 48.0, 11.0}));
    }
}
BENCHMARK(BM_FindBestOverFullTable);

}  // namespace

BENCHMARK_MAIN();
