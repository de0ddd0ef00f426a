// How an answer of the embedded HTTP server is being read lately.

#include "http_answer_pace.h"

namespace libcommon_impl {

void AcknowledgedHistory::start(Clock::time_point now, Clock::duration span,
                                std::uint64_t acknowledged) {
    m_span = span_of(span);
    m_started = now;
    m_marks[0] = {now, acknowledged};
    m_newest = 0;
    m_count = 1;
}

void AcknowledgedHistory::note(Clock::time_point now, std::uint64_t acknowledged) {
    if (now < m_marks[m_newest].at + step(m_span)) {
        return;
    }
    m_newest = (m_newest + 1) % kMarks;
    m_marks[m_newest] = {now, acknowledged};
    m_count = std::min(m_count + 1, kMarks);
}

std::uint64_t AcknowledgedHistory::over_span(Clock::time_point now,
                                             std::uint64_t acknowledged) const {
    const Clock::time_point from = now - m_span;
    // The oldest mark when none is as old: marks a step apart always reach that far back, so
    // only a history younger than the span has none.
    std::uint64_t before = m_marks[(m_newest + kMarks - (m_count - 1)) % kMarks].acknowledged;
    for (std::size_t back = 0; back < m_count; ++back) {
        const Mark& mark = m_marks[(m_newest + kMarks - back) % kMarks];
        if (mark.at <= from) {
            before = mark.acknowledged;
            break;
        }
    }
    return acknowledged - std::min(before, acknowledged);
}

AnswerPace AcknowledgedHistory::pace(Clock::time_point now, std::uint64_t acknowledged,
                                     std::uint64_t rate, bool queued) const {
    if (now - m_started < m_span) {
        return AnswerPace::keeping;
    }
    const std::uint64_t got = over_span(now, acknowledged);
    if (got == 0 && queued) {
        return AnswerPace::stalled;
    }
    const double share = static_cast<double>(rate) * std::chrono::duration<double>(m_span).count();
    return static_cast<double>(got) < share ? AnswerPace::behind : AnswerPace::keeping;
}

}  // namespace libcommon_impl
