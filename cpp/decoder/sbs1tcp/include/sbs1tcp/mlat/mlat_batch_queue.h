// The frame batches on their way from the processing thread to the MLAT link.

#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include <libcommon/packet.h>
#include <sbs1tcp/daemon/throttled_count.h>

namespace kivo::decoder::mlat {

// Sealed batches between the processing thread, which only ever takes the queue's short lock,
// and the link's sender. Bounded: a batch that finds it full pushes out the oldest. A batch
// belongs to the session its frames were gathered in: the queue takes it only while that
// session is open, and the session's end empties it. Every batch lost either way is counted
// for a log line at most once per report interval.
class BatchQueue {
public:
    static constexpr std::size_t kCapacity = 64;
    using Clock = std::chrono::steady_clock;

    explicit BatchQueue(Clock::duration report_interval = std::chrono::minutes(1))
        : m_lost(report_interval) {}

    // The session batches gathered now belong to; it changes at every open and close.
    std::uint64_t session() const { return m_session.load(); }
    // A new session whose batches are taken from now on.
    void open();
    // The session's end: nothing more is taken and what is held is dropped.
    void close(Clock::time_point now);

    // False when the batch was not taken (its session is over); a full queue drops its oldest.
    bool push(const sPacket& batch, std::uint64_t session, Clock::time_point now);
    // The oldest batch, if any.
    bool pop(sPacket& out);
    std::size_t size() const;

    // The batches lost that are due for a report now (0 when none or not yet), and when the
    // next report falls due.
    std::uint64_t lost_due(Clock::time_point now);
    std::optional<Clock::time_point> lost_due_at() const;
    // Every loss not reported yet, due or not: the last report.
    std::uint64_t take_lost();
    // Every batch lost so far.
    std::uint64_t lost_total() const;

private:
    void lose(std::uint64_t n, Clock::time_point now);

    mutable std::mutex m_mutex;
    std::array<sPacket, kCapacity> m_slots;
    std::size_t m_first = 0;
    std::size_t m_count = 0;
    bool m_open = false;
    std::atomic<std::uint64_t> m_session{0};
    ThrottledCount m_lost;
    std::uint64_t m_lost_ready = 0;  // due for a report already, not yet taken
    std::uint64_t m_lost_total = 0;
};

}  // namespace kivo::decoder::mlat
