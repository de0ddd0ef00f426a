// The time bound on writing one answer, kept per handler thread.

#include "answer_bound.h"

#include <algorithm>

namespace libcommon_impl {

namespace {

// The innermost bound of this thread; m_outer links it to the enclosing ones, like a stack.
thread_local AnswerBound* t_current = nullptr;

}  // namespace

// The rate is raised to at least 1 because time_left divides by it.
AnswerBound::AnswerBound(int socket, std::chrono::milliseconds least,
                         std::uint64_t bytes_per_second)
    : m_socket(socket),
      m_least(least),
      m_rate(std::max<std::uint64_t>(bytes_per_second, 1)),
      m_outer(t_current) {
    t_current = this;
}

// Bounds must end in reverse order of their creation, on the thread that made them, or the chain
// breaks.
AnswerBound::~AnswerBound() {
    t_current = m_outer;
}

AnswerBound* AnswerBound::of(int socket) {
    for (AnswerBound* bound = t_current; bound != nullptr; bound = bound->m_outer) {
        if (bound->m_socket == socket) {
            return bound;
        }
    }
    return nullptr;
}

void AnswerBound::expect_total(std::uint64_t bytes) {
    m_expected = std::max(m_expected, bytes);
}

void AnswerBound::count(std::size_t length) {
    if (!m_first_byte) {
        m_first_byte = Clock::now();
    }
    m_counted += length;
}

std::optional<std::chrono::milliseconds> AnswerBound::time_left() {
    using std::chrono::milliseconds;
    if (m_expired) {
        return std::nullopt;
    }
    if (!m_first_byte) {
        return m_least;
    }
    const std::uint64_t size = std::max(m_counted, m_expected);
    // 1,000,000 bytes at 50,000 per second give 20,000 ms, which replaces a smaller m_least.
    const milliseconds by_size{size * 1000 / m_rate};
    const auto deadline = *m_first_byte + std::max(m_least, by_size);
    const auto now = Clock::now();
    if (now >= deadline) {
        // Latched, so bytes counted later cannot reopen the bound.
        m_expired = true;
        return std::nullopt;
    }
    return std::chrono::ceil<milliseconds>(deadline - now);
}

}  // namespace libcommon_impl
