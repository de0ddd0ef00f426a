// Non-blocking writes to the MLAT server, and the thread that sends the frame batches.

#include <sbs1tcp/mlat/mlat_link.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <libcommon/monitor.h>
#include <libcommon/net_address.h>
#include <libcommon/util_thread.h>
#include <sbs1tcp/mlat/mlat_client.h>

namespace kivo::decoder::mlat {

namespace {

using kivo::libcommon::StopSignal;
using std::chrono::milliseconds;

// How often a wait looks at a stop request that has no descriptor.
constexpr milliseconds kStopSlice{100};

// Waits until `fd` shows `events`, `wake` is readable, `limit` passes or the stop is requested;
// false once it is requested.
bool wait_for(int fd, short events, int wake, std::optional<milliseconds> limit,
              const StopSignal& stop) {
    // Descriptors below zero are left out, so the list may hold nothing but the stop descriptors,
    // or be empty and leave poll as a plain sleep.
    std::vector<pollfd> polls;
    if (fd >= 0) {
        polls.push_back({fd, events, 0});
    }
    if (wake >= 0) {
        polls.push_back({wake, POLLIN, 0});
    }
    std::array<int, StopSignal::kMaxChain> stop_fds{};
    const std::size_t watched = stop.chain_fds(stop_fds);
    for (std::size_t i = 0; i < watched; ++i) {
        polls.push_back({stop_fds[i], POLLIN, 0});
    }
    // Without a wake descriptor, or with a stop signal in the chain that has no descriptor,
    // nothing can end the poll early, so the wait is cut into slices.
    bool sliced = wake < 0;
    for (const StopSignal* s = &stop; s != nullptr; s = s->outer()) {
        sliced = sliced || s->fd() < 0;
    }
    // A missing limit becomes -1, which poll takes as no timeout. When sliced, both -1 and 250 ms
    // become 100 ms, so the caller may get control back early and has to check its own condition
    // again.
    milliseconds wait = limit.value_or(milliseconds{-1});
    if (sliced && (wait.count() < 0 || wait > kStopSlice)) {
        wait = kStopSlice;
    }
    // Poll's result is not used: the return value speaks only of the stop, and callers find out by
    // trying again whether there is room.
    if (!stop.requested()) {
        ::poll(polls.data(), polls.size(), static_cast<int>(wait.count()));
    }
    return !stop.requested();
}

}  // namespace

// The eventfd is non-blocking, so serve() can read it after each wait even if nobody wrote. If it
// cannot be created, wake() does nothing and serve() falls back to sliced waits.
LinkWriter::LinkWriter(BatchQueue& queue)
    : m_queue(queue), m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

LinkWriter::~LinkWriter() {
    if (m_wake >= 0) {
        ::close(m_wake);
    }
}

// Points the writer at a new connection and forgets the rest of a packet meant for the previous
// one. The batch queue stays as it is until start_session() opens it.
void LinkWriter::open(int fd, bool udp, const sockaddr_storage& remote, std::uint32_t session) {
    {
        const std::lock_guard lock(m_mutex);
        m_fd = fd;
        m_udp = udp;
        m_remote = remote;
        m_session = session;
        m_broken = false;
        m_rest_at = m_rest_end = 0;
    }
    wake();
}

// The number is set under the same lock that staging uses, and before the queue opens, so no batch
// of the new session goes out with the old number. Locks are taken in the order writer, then
// queue.
void LinkWriter::start_session(std::uint32_t session) {
    const std::lock_guard lock(m_mutex);
    m_session = session;
    m_queue.open();
}

// Forgets the descriptor without closing it, which is left to its owner. Held batches are counted
// as lost, and the wake lets the sender report them.
void LinkWriter::close() {
    {
        const std::lock_guard lock(m_mutex);
        m_fd = -1;
        m_broken = false;
        m_rest_at = m_rest_end = 0;
        m_queue.close(m_clock->steady_now());
    }
    wake();
}

// Several wakes add up in the counter and end one wait. A failed write does no harm when the
// counter is full, as the descriptor is readable then anyway.
void LinkWriter::wake() {
    if (m_wake >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(m_wake, &one, sizeof one);
    }
}

// Needs m_mutex and an empty m_rest, since it overwrites the buffer. The payload must not exceed
// kMaxPayload: send() checks that, and FrameBatch::add keeps batches below it.
void LinkWriter::stage_locked(sPacket& packet, bool batch) {
    // The stamp the protocol's own send puts on every packet.
    packet.setMagic(sPacket::kMagic);
    packet.setSession(m_session);
    const std::size_t length = packet.length();
    std::memcpy(m_rest.data(), packet.header.data(), sPacket::kHeaderSize);
    std::memcpy(m_rest.data() + sPacket::kHeaderSize, packet.payload.data(), length);
    m_rest_at = 0;
    m_rest_end = sPacket::kHeaderSize + length;
    m_rest_is_batch = batch;
    // The first payload word of a batch is its frame count, written by FrameBatch::seal().
    m_rest_frames = batch ? packet.readU32(0).value_or(0) : 0;
}

// Sends what is staged until it is out, the socket is full or an error comes. On no_room the
// offsets stay, so the next call goes on at the exact byte: with 300 of 1000 bytes taken, 700 are
// left.
LinkWriter::Flush LinkWriter::flush_locked() {
    while (m_rest_at < m_rest_end) {
        const std::size_t left = m_rest_end - m_rest_at;
        const ssize_t n =
            m_udp ? ::sendto(m_fd, m_rest.data(), left, MSG_DONTWAIT | MSG_NOSIGNAL,
                             reinterpret_cast<const sockaddr*>(&m_remote),
                             util::address_length(m_remote.ss_family))
                  : ::send(m_fd, m_rest.data() + m_rest_at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) {
            // A datagram goes whole or not at all.
            m_rest_at = m_udp ? m_rest_end : m_rest_at + static_cast<std::size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return Flush::no_room;
        }
        // A stream cut inside a packet is useless to the server; a datagram is just lost.
        m_broken = !m_udp;
        m_rest_at = m_rest_end = 0;
        return Flush::failed;
    }
    // Zero means nothing was staged, so there is nothing to book as sent.
    if (m_rest_end != 0) {
        finished_locked();
    }
    return Flush::done;
}

void LinkWriter::finished_locked() {
    if (m_rest_is_batch) {
        g_mlat_data_sent += static_cast<std::uint32_t>(m_rest_end);
        auto& monitor = Monitor::instance().impl;
        monitor.set("mlat-time-last-push", m_clock->program_seconds());
        monitor.set("mlat-time-last-push_count", m_rest_frames);
    }
    m_rest_at = m_rest_end = 0;
}

// Returns the packet's size once it is staged and not failed, even if part of it still waits for
// serve() to send. Returns -1 if there is no usable connection or the write fails, and 0 if the
// time runs out or a stop comes before the packet could be staged.
int LinkWriter::send(sPacket& packet, milliseconds limit, const StopSignal& stop) {
    if (packet.length() > sPacket::kMaxPayload) {
        errno = EMSGSIZE;
        return -1;
    }
    const auto deadline = m_clock->steady_now() + limit;
    bool waiting = false;
    int result = 0;
    for (;;) {
        int fd = -1;
        {
            const std::lock_guard lock(m_mutex);
            if (m_fd < 0 || m_broken) {
                result = -1;
                break;
            }
            // An older rest has to leave first, or two packets would mix in the stream. A failed
            // datagram does not mark the link as broken, so the new packet still gets its turn.
            if (flush_locked() != Flush::no_room && !m_broken) {
                stage_locked(packet, false);
                // Taken before the flush, which sets m_rest_end back to zero.
                const std::size_t size = m_rest_end;
                result = flush_locked() == Flush::failed ? -1 : static_cast<int>(size);
                break;
            }
            if (m_broken) {
                result = -1;
                break;
            }
            // Counted once per call, however often the loop turns. While the count is above zero,
            // serve() takes no further batches, so this packet goes ahead of them.
            if (!waiting) {
                ++m_own_waiting;
                waiting = true;
            }
            fd = m_fd;
        }
        // The lock is free during the wait, so serve() may send the rest and close() may end the
        // connection; the next turn checks everything again.
        const auto left =
            std::chrono::duration_cast<milliseconds>(deadline - m_clock->steady_now());
        if (left.count() <= 0 || !wait_for(fd, POLLOUT, -1, left, stop)) {
            break;
        }
    }
    if (waiting) {
        --m_own_waiting;
    }
    wake();  // the sender goes on with the packet's rest or the batches
    return result;
}

// The sender thread's loop: send the rest and the queued batches, report losses, then sleep until
// there is room, a wake, a due report or a stop.
void LinkWriter::serve(const StopSignal& stop, const std::atomic<bool>& end) {
    sPacket batch;
    while (!stop.requested() && !end.load()) {
        int room_fd = -1;
        {
            const std::lock_guard lock(m_mutex);
            if (m_fd >= 0 && !m_broken) {
                Flush f = flush_locked();
                while (f == Flush::done && m_own_waiting.load() == 0 && m_queue.pop(batch)) {
                    stage_locked(batch, true);
                    f = flush_locked();
                }
                // Room is waited for only when the socket was full; an idle socket is writable and
                // would end each wait at once.
                room_fd = f == Flush::no_room ? m_fd : -1;
            }
        }
        const auto now = m_clock->steady_now();
        report_lost(m_queue.lost_due(now));
        std::optional<milliseconds> limit;
        // Rounded up, so that 1.2 ms becomes 2 ms and the thread does not wake just before the
        // report is due. A time already past gives 0.
        if (const auto due = m_queue.lost_due_at()) {
            limit = std::max(milliseconds{0},
                             std::chrono::ceil<milliseconds>(*due - m_clock->steady_now()));
        }
        wait_for(room_fd, POLLOUT, m_wake, limit, stop);
        std::uint64_t count = 0;
        // Resets the wake counter before the loop looks at the queue again, so a wake that arrives
        // during the work still ends the next wait.
        [[maybe_unused]] const ssize_t n = ::read(m_wake, &count, sizeof count);
    }
    // At the end the remaining losses are reported without waiting for their due time.
    report_lost(m_queue.take_lost());
}

void LinkWriter::report_lost(std::uint64_t lost) {
    if (lost > 0) {
        std::printf(
            "[mlat][w]%llu frame batches dropped: the MLAT server did not take them in time\n",
            static_cast<unsigned long long>(lost));
        std::fflush(stdout);
    }
}

LinkSender::LinkSender(LinkWriter& writer, const StopSignal& stop)
    : m_writer(writer), m_stop(stop) {}

// The thread uses the writer and the stop by reference, so it is joined before this object goes;
// both must outlive the sender.
LinkSender::~LinkSender() {
    stop();
}

void LinkSender::start() {
    if (m_thread.joinable()) {
        return;
    }
    // Cleared before the thread exists, so a sender that was stopped can be started again.
    m_end = false;
    m_thread = std::thread([this] {
        util::util_thread_set_name("mlat_sender");
        m_writer.serve(m_stop, m_end);
    });
}

void LinkSender::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    // Set before the wake: the other way round, the thread could wake, find no end and go back to
    // sleep, and join would hang.
    m_end = true;
    m_writer.wake();
    m_thread.join();
}

}  // namespace kivo::decoder::mlat
