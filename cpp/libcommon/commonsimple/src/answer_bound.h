// How long a handler may take to write one answer, whoever writes it.

#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace libcommon_impl {

// Bounds the writing of one answer, header and body, on one connection of the thread that holds
// it: `least` from its first byte, or its size at `bytes_per_second` where that is longer. While
// it is in scope, send_all on that socket waits for room only until then and sends nothing once
// it has passed, so the owner's callback, which writes through the reply functions, is bound too.
class AnswerBound {
public:
    AnswerBound(int socket, std::chrono::milliseconds least, std::uint64_t bytes_per_second);
    ~AnswerBound();
    AnswerBound(const AnswerBound&) = delete;
    AnswerBound& operator=(const AnswerBound&) = delete;

    // The calling thread's bound for `socket`, or null.
    static AnswerBound* of(int socket);

    // The answer holds at least this many bytes in all (a streamed file's header and body), so
    // its bound is known before the body is written.
    void expect_total(std::uint64_t bytes);
    // A send of `length` more bytes begins; the clock starts at the first.
    void count(std::size_t length);
    // Until the bound; nullopt once it has passed.
    std::optional<std::chrono::milliseconds> time_left();
    // A wait for room ran out.
    void expire() { m_expired = true; }
    bool expired() const { return m_expired; }

private:
    using Clock = std::chrono::steady_clock;

    int m_socket;
    std::chrono::milliseconds m_least;
    std::uint64_t m_rate;
    std::optional<Clock::time_point> m_first_byte;
    std::uint64_t m_counted = 0;   // bytes given to sends
    std::uint64_t m_expected = 0;  // bytes announced
    bool m_expired = false;
    AnswerBound* m_outer;
};

}  // namespace libcommon_impl
