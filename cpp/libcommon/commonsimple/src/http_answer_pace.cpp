// How an answer of the embedded HTTP server is being read lately.

#include "http_answer_pace.h"

#include <algorithm>

namespace libcommon_impl {

void AcceptedHistory::start(Clock::time_point now, Clock::duration span) {
    m_span = std::max(span, Clock::duration{8});
    m_step = m_span / 8;
    m_started = now;
    m_marks[0] = {now, 0};
    m_newest = 0;
    m_count = 1;
}

void AcceptedHistory::note(Clock::time_point now, std::uint64_t written) {
    if (now < m_marks[m_newest].at + m_step) {
        return;
    }
    m_newest = (m_newest + 1) % kMarks;
    m_marks[m_newest] = {now, written};
    m_count = std::min(m_count + 1, kMarks);
}

std::uint64_t AcceptedHistory::accepted(Clock::time_point now, std::uint64_t written) const {
    const Clock::time_point from = now - m_span;
    // Every write between two marks fell within a step of the older one, so past that step the
    // newer mark gives the bytes written exactly.
    std::uint64_t later = written;
    std::uint64_t before = m_marks[(m_newest + kMarks - (m_count - 1)) % kMarks].written;
    for (std::size_t back = 0; back < m_count; ++back) {
        const Mark& mark = m_marks[(m_newest + kMarks - back) % kMarks];
        if (mark.at <= from) {
            before = from >= mark.at + m_step ? later : mark.written;
            break;
        }
        later = mark.written;
    }
    return written - std::min(before, written);
}

AnswerPace AcceptedHistory::pace(Clock::time_point now, std::uint64_t written, std::uint64_t rate,
                                 bool awaiting_piece) const {
    if (now - m_started < m_span) {
        return AnswerPace::keeping;
    }
    const std::uint64_t got = accepted(now, written);
    if (got == 0 && !awaiting_piece) {
        return AnswerPace::stalled;
    }
    const double share = static_cast<double>(rate) * std::chrono::duration<double>(m_span).count();
    return static_cast<double>(got) < share ? AnswerPace::behind : AnswerPace::keeping;
}

}  // namespace libcommon_impl
