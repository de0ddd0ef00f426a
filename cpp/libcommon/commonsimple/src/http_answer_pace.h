// How an answer of the embedded HTTP server is being read lately: what its socket accepted over
// the last span of time the writing room judges it by.

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace libcommon_impl {

// What the bytes an answer's socket accepted over the span say of its reader, from most to least
// in need of its place.
enum class AnswerPace : std::uint8_t {
    stalled,  // nothing accepted, while the answer had bytes to give
    behind,   // less than the granted rate's share of the span
    keeping,  // at least that share, or the answer is younger than the span
};

// The bytes an answer had written at a few moments, enough to tell what it wrote over the last
// span without a sample for every write: a mark at most every eighth of the span, taken before the
// write that falls due.
class AcceptedHistory {
public:
    using Clock = std::chrono::steady_clock;

    // Forgets the last answer: nothing written at `now`.
    void start(Clock::time_point now, Clock::duration span);
    // Before each write, with the bytes written so far.
    void note(Clock::time_point now, std::uint64_t written);
    // The bytes written from `now - span` until now, given those written by now. Where a mark
    // falls just before that moment, the writes after it count too: the figure errs towards the
    // reader, by at most an eighth of the span's writes.
    std::uint64_t accepted(Clock::time_point now, std::uint64_t written) const;
    // What the reader of an answer that has written `written` by `now` earns: `rate` bytes a
    // second is its share; `awaiting_piece`, waiting for its file's next piece, it is not stalled.
    AnswerPace pace(Clock::time_point now, std::uint64_t written, std::uint64_t rate,
                    bool awaiting_piece) const;

private:
    struct Mark {
        Clock::time_point at;
        std::uint64_t written;  // before any write at `at`
    };
    // Marks an eighth of the span apart reach a span back, and the one before it.
    static constexpr std::size_t kMarks = 10;

    Clock::duration m_span{};
    Clock::duration m_step{};
    Clock::time_point m_started{};
    std::array<Mark, kMarks> m_marks{};
    std::size_t m_newest = 0;
    std::size_t m_count = 0;
};

}  // namespace libcommon_impl
