// Cost of reading one frame from an SBS-1 byte stream: splitting and unescaping, and the
// sanitizer's parity check, over recorded traffic re-framed as an SBS-1 receiver sends it.
#include <benchmark/benchmark.h>
#include <sbs1tcp/receiver/sbs1_driver.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kivo::decoder::cSBS1;

std::vector<std::uint8_t> sbs1_stream(const char* listing_path) {
    std::ifstream listing(listing_path);
    std::vector<std::uint8_t> out;
    std::string hex;
    double seconds = 0;
    const auto put = [&out](std::uint8_t b) {
        out.push_back(b);
        if (b == 0x10) {
            out.push_back(0x10);
        }
    };
    while (listing >> hex >> seconds) {
        out.insert(out.end(), {0x10, 0x02});
        put(0x17);
        for (int i = 0; i < 4; ++i) {
            put(0);
        }
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
            put(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        }
        out.insert(out.end(), {0x10, 0x03, 0x00, 0x00});
    }
    return out;
}

// Reads the stream over and over, a TCP read's worth at a time.
class LoopDriver final : public cSBS1 {
public:
    explicit LoopDriver(std::vector<std::uint8_t> bytes)
        : cSBS1(nullptr), m_bytes(std::move(bytes)) {}

protected:
    int read() override {
        const std::size_t n = std::min(kInputSize, m_bytes.size() - m_at);
        std::copy_n(m_bytes.begin() + static_cast<std::ptrdiff_t>(m_at), n, input_buffer());
        m_at = (m_at + n) % m_bytes.size();
        input_appended(n);
        return static_cast<int>(n);
    }

private:
    std::vector<std::uint8_t> m_bytes;
    std::size_t m_at = 0;
};

void BM_Sbs1ParseAndSanitize(benchmark::State& state) {
    auto bytes = sbs1_stream(KIVO_TRAFFIC_LISTING);
    if (bytes.empty()) {
        state.SkipWithError("listing not found");
        return;
    }
    LoopDriver driver(std::move(bytes));
    kivo::libdecode::ModeSMessage message{};
    for (auto _ : state) {
        while (driver.get_message(message) != 0) {
        }
        benchmark::DoNotOptimize(message);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Sbs1ParseAndSanitize);

}  // namespace
