// The bounded queue of frame batches between the processing thread and the MLAT link.

#include <sbs1tcp/mlat/mlat_batch_queue.h>

#include <utility>

namespace kivo::decoder::mlat {

// The new session number makes push() refuse batches gathered under an earlier one. The ring
// itself is not emptied here; close() does that.
void BatchQueue::open() {
    const std::lock_guard lock(m_mutex);
    m_open = true;
    ++m_session;
}

// Batches still held are counted as lost before the ring is emptied, because lose() needs the old
// m_count.
void BatchQueue::close(Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    m_open = false;
    ++m_session;
    lose(m_count, now);
    m_first = 0;
    m_count = 0;
}

bool BatchQueue::push(const sPacket& batch, std::uint64_t session, Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    if (!m_open || session != m_session.load()) {
        lose(1, now);
        return false;
    }
    // A full ring gives up its oldest batch, and push still returns true. With a capacity of 4 and
    // m_first 3, the drop moves m_first to 0 and the count to 3, so the new batch lands in the
    // freed slot 3.
    if (m_count == kCapacity) {
        m_first = (m_first + 1) % kCapacity;
        --m_count;
        lose(1, now);
    }
    m_slots[(m_first + m_count) % kCapacity] = batch;
    ++m_count;
    return true;
}

bool BatchQueue::pop(sPacket& out) {
    const std::lock_guard lock(m_mutex);
    if (m_count == 0) {
        return false;
    }
    out = m_slots[m_first];
    m_first = (m_first + 1) % kCapacity;
    --m_count;
    return true;
}

std::size_t BatchQueue::size() const {
    const std::lock_guard lock(m_mutex);
    return m_count;
}

std::uint64_t BatchQueue::lost_due(Clock::time_point now) {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_lost_ready, 0) + m_lost.due(now);
}

std::optional<BatchQueue::Clock::time_point> BatchQueue::lost_due_at() const {
    const std::lock_guard lock(m_mutex);
    if (m_lost_ready != 0) {
        // The clock's epoch lies in the past, so a caller waiting for this time does not wait at
        // all.
        return Clock::time_point{};
    }
    return m_lost.due_at();
}

std::uint64_t BatchQueue::take_lost() {
    const std::lock_guard lock(m_mutex);
    return std::exchange(m_lost_ready, 0) + m_lost.take();
}

std::uint64_t BatchQueue::lost_total() const {
    const std::lock_guard lock(m_mutex);
    return m_lost_total;
}

// Callers must hold m_mutex, which is not taken again here.
void BatchQueue::lose(std::uint64_t n, Clock::time_point now) {
    if (n == 0) {
        return;
    }
    m_lost_total += n;
    m_lost_ready += m_lost.add(now, n);
}

}  // namespace kivo::decoder::mlat
