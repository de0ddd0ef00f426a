// Cost of the UAT reader's text path: lines as the demodulator sends them, cut into receives,
// split, parsed and pushed into a message ring.

#include <benchmark/benchmark.h>
#include <libcommon/cring.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/uat/uat_reader.h>
#include <timekeeping/system_time_keeper.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using kivo::decoder::UATReader;

// A long and a basic downlink message with the demodulator's trailer, and an uplink to skip.
constexpr const char* kLines[] = {
    "-08a1b2c338e38f6aaaaa0f18019619e0b00afa836a18840000000200000000000000;rs=1;rssi=-12.3;"
    "t=1700000000.123;\n",
    "-00a1b2c438e38f6aaaaa0f18019619e0b00a;rs=2;rssi=-20.9;t=1700000000.456;\n",
    "-1aa1b2c538e38f6aaaaa0f18019619e0b00afa836a18840000000200000000000000;rs=0;rssi=-3.1;"
    "t=1700000000.789;\n",
    "+3c68b3896a38a0a0086ae0000000000000000000000000000000000000000000000000000000000000000;\n",
};
// A multiple of the four samples, so the stream ends on a whole line and each pass starts at a
// line boundary. It also stays below the ring's 1024 elements.
constexpr std::size_t kLinesPerBatch = 400;
constexpr std::size_t kReceiveBytes = 1024;

void BM_UATTextLines(benchmark::State& state) {
    cring<UATReader::RingElement, 1024> ring(true);
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    kivo::libcommon::StopSignal stop;
    timekeeping::SystemTimeKeeper clock;
    kivo::decoder::UATReaderDependencies dependencies;
    dependencies.print = [](const std::string&) {};
    dependencies.stop = &stop;
    UATReader reader(10978, UATReader::Mode::TCP, ring, clock, monitor, dependencies);

    std::string stream;
    for (std::size_t i = 0; i < kLinesPerBatch; ++i) {
        stream += kLines[i % std::size(kLines)];
    }
    std::string buffer;
    // Room for one full receive on top of an equally long unfinished rest, so appending within
    // that size does not reallocate inside the timed loop.
    buffer.reserve(2 * kReceiveBytes);
    std::uint64_t lines = 0;
    for (auto _ : state) {
        for (std::size_t at = 0; at < stream.size(); at += kReceiveBytes) {
            // A receive ends wherever its 1024 bytes end, often inside a line, whose head must
            // then wait in the buffer for the next append. The last receive is just what remains.
            buffer.append(stream, at, std::min(kReceiveBytes, stream.size() - at));
            reader.process_ascii_buffer(buffer);
        }
        benchmark::DoNotOptimize(ring.count());
        // Emptied in every pass: otherwise the messages of a few passes would add up to more than
        // 1024 and trip the overwrite check below.
        ring.flush();
        lines += kLinesPerBatch;
    }
    if (ring.overwritten() != 0) {
        state.SkipWithError("ring overflowed");
    }
    // The rate counts input lines, including the uplinks.
    state.SetItemsProcessed(static_cast<std::int64_t>(lines));
}
BENCHMARK(BM_UATTextLines);

}  // namespace
