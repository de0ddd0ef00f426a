// How an answer of the embedded HTTP server is being read lately: what its connection's reader
// acknowledged over the last span of time the writing room judges it by.

#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace libcommon_impl {

// What the bytes an answer's reader acknowledged over the span say of it, from most to least in
// need of its place.
enum class AnswerPace : std::uint8_t {
    stalled,  // nothing acknowledged, while bytes wait in the connection's send queue
    behind,   // less than the granted rate's share of the span
    keeping,  // at least that share, or the answer is younger than the span
};

// The bytes of a connection its reader had acknowledged at a few moments of an answer, enough to
// tell what it acknowledged over the last span. A reader's acknowledgements go on while the
// kernel's send buffer holds the answer, with nothing for the daemon to write, so the marks come
// from samples taken every `step` of the span whatever the writes do, not from the writes. The
// figures count the connection's bytes over all its answers: a reader still taking what an earlier
// answer left queued is reading, though nothing of this answer has reached it yet.
class AcknowledgedHistory {
public:
    using Clock = std::chrono::steady_clock;

    // How often the answers being written are sampled.
    static Clock::duration step(Clock::duration span) { return span_of(span) / kStepsPerSpan; }

    // Forgets the last answer: the connection's reader had acknowledged `acknowledged` bytes at
    // `now`, when this one starts.
    void start(Clock::time_point now, Clock::duration span, std::uint64_t acknowledged);
    // A sample: the connection's bytes acknowledged by `now`. Kept as a mark once a step has
    // passed since the last.
    void note(Clock::time_point now, std::uint64_t acknowledged);
    // The bytes acknowledged from `now - span` until now, given those acknowledged by now: from
    // the last mark at or before that moment, so a sample that came late errs towards the reader.
    std::uint64_t over_span(Clock::time_point now, std::uint64_t acknowledged) const;
    // What the reader of a connection that has `acknowledged` bytes of it by `now` earns: `rate`
    // bytes a second is its share; with nothing `queued` (an answer waiting for its file's next
    // piece, say), it is not stalled.
    AnswerPace pace(Clock::time_point now, std::uint64_t acknowledged, std::uint64_t rate,
                    bool queued) const;

private:
    struct Mark {
        Clock::time_point at;
        std::uint64_t acknowledged;
    };
    static constexpr int kStepsPerSpan = 8;
    // Marks a step apart reach a span back, and the one before it.
    static constexpr std::size_t kMarks = kStepsPerSpan + 2;

    static Clock::duration span_of(Clock::duration span) {
        return std::max(span, Clock::duration{kStepsPerSpan});
    }

    Clock::duration m_span{};
    Clock::time_point m_started{};
    std::array<Mark, kMarks> m_marks{};
    std::size_t m_newest = 0;
    std::size_t m_count = 0;
};

}  // namespace libcommon_impl
