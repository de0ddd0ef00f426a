// Adapts how long frames gather before a send to the datagram sizes seen.

#pragma once

#include <chrono>
#include <cstdint>

#include <libcommon/clock.h>

namespace kivo::tarsk {

// How long the controller lets frames gather before it sends them: 50 to 150 ms, adapted at most
// every 2 seconds, when a datagram is sent, to the mean size of the datagrams since the last
// adaptation (small datagrams: wait longer). Not synchronised.
class BatchDelayCalculator {
public:
    static constexpr std::chrono::milliseconds kMinimumDelay{50};
    static constexpr std::chrono::milliseconds kMaximumDelay{150};
    static constexpr std::chrono::milliseconds kStepUp{25};
    static constexpr std::chrono::milliseconds kStepDown{5};
    static constexpr std::chrono::nanoseconds kEvaluationPeriod{2'000'000'000};
    static constexpr std::uint32_t kSizeThreshold = 1940;

    // The clock must outlive the calculator.
    explicit BatchDelayCalculator(
        const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock());

    std::chrono::milliseconds get_delay_milliseconds() const { return m_delay; }
    // Counts one datagram of `bytes` and adapts the delay when the period has passed.
    void update_batches(unsigned int bytes);

private:
    void calculate_new_delay(std::chrono::steady_clock::time_point now);

    const kivo::libcommon::Clock& m_clock;
    std::chrono::steady_clock::time_point m_last_evaluation;
    std::uint32_t m_byte_sum = 0;
    std::uint32_t m_batch_count = 0;
    std::chrono::milliseconds m_delay = kMinimumDelay;
};

}  // namespace kivo::tarsk
