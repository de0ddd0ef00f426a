// Cost of reading one frame from a Beast byte stream: splitting and unescaping, the timestamp
// and the sanitizer's parity check, over recorded traffic of mixed formats; and the same with
// the raw server's feed.
#include <benchmark/benchmark.h>
#include <sbs1tcp/receiver/beast_base.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using kivo::decoder::BeastBase;
using kivo::decoder::ReceiverTransport;
using kivo::decoder::TransportKind;

// Hands out the recording over and over, a read's worth at a time.
class LoopTransport final : public ReceiverTransport {
public:
    explicit LoopTransport(std::vector<std::uint8_t> bytes) : m_bytes(std::move(bytes)) {}
    TransportKind kind() const override { return TransportKind::tcp; }
    ReadResult read(std::uint8_t* buffer, std::size_t size,
                    std::optional<std::chrono::milliseconds>) override {
        const std::size_t n = std::min(size, m_bytes.size() - m_at);
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at), n, buffer);
        m_at = (m_at + n) % m_bytes.size();
        return {ReadStatus::data, n};
    }
    long write(const std::uint8_t*, std::size_t size) override { return static_cast<long>(size); }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

// With `raw_feed` the raw server's callback gets every frame as well.
void read_recording(benchmark::State& state, bool raw_feed) {
    std::ifstream in(KIVO_BEAST_RECORDING, std::ios::binary);
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (bytes.empty()) {
        state.SkipWithError("recording not found");
        return;
    }
    BeastBase driver("");
    driver.setConfigString("g");
    std::uint64_t raw_bytes = 0;
    if (raw_feed) {
        driver.set_raw_callback(
            [&raw_bytes](const void*, unsigned length) { raw_bytes += length; });
    }
    driver.connect(std::make_unique<LoopTransport>(std::move(bytes)),
                   BeastBase::InputFormat::beast);
    driver.configure();
    kivo::libdecode::ModeSMessage message{};
    for (auto _ : state) {
        while (driver.get_message(message) != 0) {
        }
        benchmark::DoNotOptimize(message);
    }
    benchmark::DoNotOptimize(raw_bytes);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_BeastParseAndSanitize(benchmark::State& state) {
    read_recording(state, false);
}
BENCHMARK(BM_BeastParseAndSanitize);

void BM_BeastParseSanitizeAndRawFeed(benchmark::State& state) {
    read_recording(state, true);
}
BENCHMARK(BM_BeastParseSanitizeAndRawFeed);

}  // namespace
