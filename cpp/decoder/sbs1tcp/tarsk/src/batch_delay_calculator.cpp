// Counts datagram sizes and recomputes the gather delay once a period.

#include "tarsk/batch_delay_calculator.h"

#include <algorithm>
#include <utility>

namespace kivo::tarsk {

// Steers the gather delay by mean datagram size: update_batches sums the sizes and, once a period
// has passed, calculate_new_delay moves the delay one step, up for small means and down otherwise,
// then starts the sums afresh.
BatchDelayCalculator::BatchDelayCalculator(const kivo::libcommon::Clock& clock)
    : m_clock(clock), m_last_evaluation(m_clock.steady_now()) {}

void BatchDelayCalculator::update_batches(unsigned int bytes) {
    m_byte_sum += bytes;
    ++m_batch_count;
    const auto now = m_clock.steady_now();
    if (now - m_last_evaluation >= kEvaluationPeriod) {
        calculate_new_delay(now);
    }
}

void BatchDelayCalculator::calculate_new_delay(std::chrono::steady_clock::time_point now) {
    m_last_evaluation = now;
    // The count is at least 1 here, since update_batches raises it before calling.
    const std::uint32_t mean = m_byte_sum / m_batch_count;
    m_delay += mean < kSizeThreshold ? kStepUp : -kStepDown;
    m_delay = std::clamp(m_delay, kMinimumDelay, kMaximumDelay);
    m_byte_sum = 0;
    m_batch_count = 0;
}

}  // namespace kivo::tarsk
