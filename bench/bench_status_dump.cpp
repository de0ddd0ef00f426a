// The main loop's once-a-minute status dump: the downlink-format counters taken and written to
// their file, the status keys set and the status file rewritten twice, the open descriptors
// counted over the whole descriptor table.
#include <benchmark/benchmark.h>
#include <libcommon/impl/monitor_impl.h>
#include <sbs1tcp/daemon/main_loop.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

class IdleClock final : public kivo::decoder::ProgramClock {
public:
    int syncTime() override { return 0; }
    void invalidateTime(std::chrono::milliseconds) override {}
    bool isValid() const override { return true; }
    std::int64_t getTime() const override { return 1'700'000'000; }
};

class NoWait final : public kivo::decoder::StopWait {
public:
    bool stop_requested() const override { return true; }
    bool wait(std::chrono::milliseconds) override { return false; }
};

void BM_StatusDump(benchmark::State& state) {
    std::string directory = (std::filesystem::temp_directory_path() / "kivo_bench_XXXXXX").string();
    ::mkdtemp(directory.data());
    libcommon_impl::MonitorImpl monitor([] { return 0; }, directory + "/");
    monitor.open(directory + "/status.txt");
    for (int i = 0; i < 60; ++i) {  // about as many keys as a running daemon holds
        monitor.set("key_" + std::to_string(i), std::string("value"));
    }
    kivo::decoder::DfCounters counters{};
    kivo::decoder::DfStatsFile file;
    file.open(directory + "/stats.bin");
    kivo::decoder::MainLoopDependencies dependencies;
    dependencies.rx_stats = &counters;
    dependencies.rx_stats_file = &file;
    dependencies.monitor = &monitor;
    dependencies.local_ips = [] { return std::string("192.0.2.7,fd00::7"); };
    IdleClock clock;
    NoWait wait;
    kivo::decoder::MainLoop loop(clock, wait, dependencies, {});
    for (auto _ : state) {
        counters[17] += 400;
        loop.status_dump();
    }
    state.counters["descriptor_table"] = ::getdtablesize();
    std::filesystem::remove_all(directory);
}
BENCHMARK(BM_StatusDump)->Unit(benchmark::kMicrosecond);

void BM_CountOpenDescriptors(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(kivo::decoder::count_open_descriptors());
    }
    state.counters["descriptor_table"] = ::getdtablesize();
}
BENCHMARK(BM_CountOpenDescriptors)->Unit(benchmark::kMicrosecond);

}  // namespace
