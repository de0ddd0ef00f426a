// The embedded HTTP server's accept thread: its poll loop, and the connections it holds until each
// has sent the complete head of its next request, with their hand-over to the handlers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>
#include <vector>

#include "fd_wait.h"
#include "http_accept_loop.h"
#include "libcommon/console_logger.h"
#include "libcommon/http_reply.h"
#include "libcommon/net_address.h"
#include "libcommon/util_thread.h"

namespace {

using std::chrono::milliseconds;

// New connections taken per round, so that those already held are read in between. Once the
// room is full each new one closes a held one, and one per round is taken: a request that arrives
// just after its connection's accept has a round for each of the others before its turn.
constexpr int kAcceptsPerRound = 16;

}  // namespace

// Connections live in numbered slots, each owned through a pointer, so a record's address stays
// the same when the table grows or the record is moved out to a handler. Only the accept thread
// works on the table, which is why it needs no lock.
chttpserver::AcceptLoop::AcceptLoop(chttpserver& server) : m_server(server) {
    m_slots.reserve(kPendingRoom + kWritingRoom + kLingeringRoom);
}

chttpserver::AcceptLoop::~AcceptLoop() {
    // Failures counted since the last report would otherwise be lost with the loop, so this one
    // ignores the reporting interval.
    report_descriptors(Clock::now(), true);
    m_slots.clear();
    // After the clear, so that the published counts end at zero.
    publish_counts();
}

chttpserver::AcceptLoop::Record& chttpserver::AcceptLoop::take_slot(Connection connection) {
    if (m_free_slots.empty()) {
        m_free_slots.push_back(m_slots.size());
        m_slots.emplace_back();
    }
    // The record remembers its index before it is moved in, as `connection` is null afterwards.
    // queue_complete uses that index to find the owning pointer again.
    connection->slot = m_free_slots.back();
    m_free_slots.pop_back();
    Connection& slot = m_slots[connection->slot];
    slot = std::move(connection);
    return *slot;
}

// Closing only marks a record; its slot is emptied here. Code that walks the table or holds a
// reference can therefore close connections without invalidating anything. An already empty slot
// is skipped, so no index enters the free list twice from here.
void chttpserver::AcceptLoop::drop_closed() {
    for (std::size_t i = 0; i < m_slots.size(); ++i) {
        if (m_slots[i] && m_slots[i]->closed()) {
            m_slots[i].reset();
            m_free_slots.push_back(i);
        }
    }
}

std::size_t chttpserver::AcceptLoop::held(Phase phase) const {
    std::size_t count = 0;
    each([&](const Record& connection) { count += connection.phase == phase ? 1 : 0; });
    return count;
}

// An empty `also` equals no phase and adds nothing. The entries hold raw pointers, valid only
// until the next drop_closed or hand-over.
std::vector<chttpserver::AcceptLoop::RoomEntry> chttpserver::AcceptLoop::in_phase(
    Phase phase, std::optional<Phase> also) {
    std::vector<RoomEntry> entries;
    each([&](Record& connection) {
        if (connection.phase == phase || connection.phase == also) {
            entries.push_back({&connection, connection.phase == Phase::queued, connection.since,
                               connection.group, connection.entered});
        }
    });
    std::sort(entries.begin(), entries.end(),
              [](const RoomEntry& a, const RoomEntry& b) { return a.entered < b.entered; });
    return entries;
}

void chttpserver::AcceptLoop::enter(Record& connection, Phase phase, Clock::time_point now) {
    connection.phase = phase;
    connection.since = now;
    // Connections handled in one round share the same `now`; this counter still gives them a
    // strict order.
    connection.entered = ++m_entries;
}

void chttpserver::AcceptLoop::add_head(Record& connection, Clock::time_point now) {
    connection.scan = {};
    enter(connection, Phase::head, now);
    // What it already holds is read first: a request sent with the handshake, or one pipelined
    // behind the last, is queued at once.
    if (!read_head(connection, now)) {
        connection.close();
        return;
    }
    // Checked only after the read, which may already have queued or answered the connection. The
    // newcomer is passed along so that it is not the one closed to make room for itself.
    if (connection.phase == Phase::head && held_heads() > kPendingRoom) {
        make_head_room(&connection);
    }
}

void chttpserver::AcceptLoop::answer_at_once(Record& connection, int (*reply)(Answer&),
                                             Clock::time_point now) {
    auto answer = std::make_unique<Answer>();
    reply(*answer);
    connection.answer.emplace(std::move(answer));
    start_answer(connection, now);
}

// Alternates between scanning what is buffered and receiving more, until the head is decided or
// the socket has nothing left. True means the connection stays, even if it is now being sent an
// error reply; on false the caller must close it.
bool chttpserver::AcceptLoop::read_head(Record& connection, Clock::time_point now) {
    using libcommon_impl::RequestScan;
    for (;;) {
        const auto scan = libcommon_impl::scan_request(connection.received());
        switch (scan.state) {
            case RequestScan::complete:
                // The handler answers from this scan: the head is not read again.
                connection.scan = scan;
                // The phase is set directly, not through enter(), so `since` and `entered` still
                // tell when the head began. queue_complete serves by those values, so a connection
                // keeps its place in line.
                connection.phase = Phase::queued;
                return true;
            case RequestScan::not_implemented:
                answer_at_once(connection, http_501_not_implemented, now);
                return true;
            case RequestScan::bad_request:
                answer_at_once(connection, http_400_bad_request, now);
                return true;
            case RequestScan::version_not_supported:
                answer_at_once(connection, http_505_version_not_supported, now);
                return true;
            case RequestScan::refused:
                return false;
            case RequestScan::incomplete:
                break;
        }
        const long got = connection.receive();
        if (got < 0) {
            // An empty socket is no failure: the head stays incomplete and the poll loop calls
            // again when more arrives.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (got == 0) {
            return false;  // the peer has closed, or a head longer than a request may be
        }
    }
}

// Closes one held head to free a place, never `keep`. False means that no candidate was found, and
// callers must cope with that.
bool chttpserver::AcceptLoop::make_head_room(const Record* keep) {
    auto heads = in_phase(Phase::head, Phase::queued);
    std::erase_if(heads, [&](const RoomEntry& entry) { return entry.connection == keep; });
    const auto victim = libcommon_impl::room_victim(heads);
    if (victim == heads.end()) {
        return false;
    }
    victim->connection->close();
    return true;
}

void chttpserver::AcceptLoop::close_expired_heads(Clock::time_point now) {
    each([&](Record& connection) {
        // The time runs from the start of the head phase and is not extended by arriving bytes, so
        // a client that trickles its head is cut off all the same. Queued heads are exempt: they
        // wait for the server, not for the peer.
        if (connection.phase == Phase::head &&
            now - connection.since >= m_server.m_timing.head_deadline) {
            connection.close();
        }
    });
}

// Hands complete heads to the handlers, longest waiting first, until the queue is full or none is
// left. What does not fit stays in its slot as queued and is tried again next round.
void chttpserver::AcceptLoop::queue_complete() {
    // Only this thread adds heads, so room seen here stays until the push.
    while (m_server.m_queued_heads.load() < kAcceptQueueRoom) {
        Record* next = nullptr;
        each([&](Record& connection) {
            if (connection.phase == Phase::queued &&
                (next == nullptr || std::pair(connection.since, connection.entered) <
                                        std::pair(next->since, next->entered))) {
                next = &connection;
            }
        });
        if (next == nullptr) {
            return;
        }
        // The index is copied first: the record belongs to the message from here on, and `next`
        // must not be used once that is pushed.
        const std::size_t slot = next->slot;
        // Counted before the push, because another thread can take the message as soon as it is in
        // the queue. After a successful push the slot is empty but not on the free list, so
        // take_slot cannot give it away.
        m_server.m_queued_heads.fetch_add(1);
        auto work = std::make_unique<libcommon_impl::cfifomsg_http_client>(
            libcommon_impl::ServeConnection{std::move(m_slots[slot])});
        if (!m_server.m_accept_queue.push(std::move(work))) {
            // Refused, and closed with its message: the slot is free again.
            m_server.m_queued_heads.fetch_sub(1);
            m_free_slots.push_back(slot);
        }
    }
}

// The first failure is reported at once; later ones are added up until the interval has passed. If
// 50 more fail within it, the next line says 50.
void chttpserver::AcceptLoop::report_descriptors(Clock::time_point now, bool force) {
    if (m_failed_accepts == 0) {
        return;
    }
    if (!force && m_last_report && now - *m_last_report < m_server.m_timing.descriptor_report) {
        return;
    }
    // Even when quiet: a server that cannot take connections must say why.
    std::fprintf(stderr, "%s[w]Out of file descriptors: %llu accepts failed\n",
                 m_server.m_config.log_prefix, static_cast<unsigned long long>(m_failed_accepts));
    m_failed_accepts = 0;
    m_last_report = now;
}

void chttpserver::AcceptLoop::out_of_descriptors(Clock::time_point now) {
    ++m_failed_accepts;
    report_descriptors(now, false);
    // The listener stays readable, so it rests unless closing a head frees a descriptor.
    if (!make_head_room()) {
        // Until then run() leaves the listener out of the poll; otherwise it would wake the loop
        // at once, over and over.
        m_listener_rest = now + m_server.m_timing.descriptor_pause;
    }
}

void chttpserver::AcceptLoop::accept_new(int listener, Clock::time_point now) {
    const __httpdConfig& config = m_server.m_config;
    const HttpServerSeams& seams = m_server.m_seams;
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        // With two places free and both newcomers staying held, the third pass finds the room full
        // and returns. With the room full from the start, only the first pass goes on, and only if
        // an incomplete head can give way.
        if (held_heads() >= kPendingRoom && (i > 0 || held(Phase::head) == 0)) {
            // Full: one a round, and none while only complete heads are held, as those are never
            // closed for room.
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int client = -1;
        // The test seam imitates a process that has run out of descriptors, so the same error path
        // is taken without using them up.
        if (seams.accept_fails_from > 0 &&
            m_server.m_open_connections.load() >= seams.accept_fails_from) {
            errno = EMFILE;
        } else {
            // Non-blocking is essential: read_head reads until the socket would block, and a
            // blocking read would hold up all the other connections on this thread.
            client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
        }
        if (client < 0) {
            if (errno == EMFILE || errno == ENFILE) {
                out_of_descriptors(now);
            } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !config.quiet) {
                std::fprintf(stderr, "%s[e]accept function failed, errno: %d\n", config.log_prefix,
                             errno);
            }
            return;
        }
        // Replaced before the address is logged or stored, so both see the same peer.
        if (seams.peer_address) {
            peer = seams.peer_address(peer);
        }
        if (seams.send_buffer_bytes > 0) {
            ::setsockopt(client, SOL_SOCKET, SO_SNDBUF, &seams.send_buffer_bytes,
                         sizeof seams.send_buffer_bytes);
        }
        if (!config.quiet) {
            kivo::libcommon::info("{}new connection accepted from {}:{}", config.log_prefix,
                                  util::get_printable_address_from_socket(&peer),
                                  util::get_printable_port_from_socket(&peer));
        }
        // The place is freed before the new record enters, so the newcomer is not among the
        // candidates.
        if (held_heads() >= kPendingRoom) {
            make_head_room();
        }
        add_head(take_slot(std::make_unique<Record>(client, peer, &m_server.m_open_connections)),
                 now);
    }
}

// Copies the sizes into atomics, which other threads can read without touching the table. They are
// as fresh as the last round.
void chttpserver::AcceptLoop::publish_counts() {
    m_server.m_pending_count.store(static_cast<unsigned>(held_heads()));
    m_server.m_writing_count.store(static_cast<unsigned>(held(Phase::writing)));
    m_server.m_lingering_count.store(static_cast<unsigned>(held(Phase::lingering)));
}

// Finds the nearest moment at which a round has something to do without any descriptor becoming
// ready. A new timed rule in the loop needs its moment here too, or it may run up to one
// accept_tick late.
std::chrono::milliseconds chttpserver::AcceptLoop::next_wait(Clock::time_point now) const {
    const HttpServerTiming& timing = m_server.m_timing;
    Clock::time_point nearest = now + timing.accept_tick;
    each([&](const Record& connection) {
        switch (connection.phase) {
            case Phase::head:
                nearest = std::min(nearest, connection.since + timing.head_deadline);
                break;
            case Phase::writing:
                nearest = std::min({nearest, connection.deadline, m_next_sample});
                break;
            case Phase::lingering:
                nearest = std::min({nearest, connection.deadline, connection.next_sample});
                if (connection.emptied) {
                    nearest = std::min(nearest, *connection.emptied + timing.linger_after_empty);
                }
                break;
            // These two phases have no timer in this loop.
            case Phase::queued:
            case Phase::handling:
                break;
        }
    });
    if (m_listener_rest > now) {
        nearest = std::min(nearest, m_listener_rest);
    }
    // Wakes the loop for a report that is still held back, even if no further accept fails.
    if (m_failed_accepts > 0 && m_last_report) {
        nearest = std::min(nearest, *m_last_report + timing.descriptor_report);
    }
    // Rounded up, so that poll does not end just short of the moment and spin: 2.3 ms becomes 3. A
    // moment already past gives 0, never a negative value, which poll would take as no limit.
    return std::clamp(std::chrono::ceil<milliseconds>(nearest - now), milliseconds{0},
                      timing.accept_tick);
}

void chttpserver::AcceptLoop::run(int listener) {
    const char* prefix = m_server.m_config.log_prefix;
    const libcommon_impl::StopPoll stop_poll(&m_server.m_stop);
    const std::size_t fixed = kivo::libcommon::StopSignal::kMaxChain + 2;
    while (m_server.m_running.load(std::memory_order_acquire) && !m_server.m_stop.requested()) {
        auto now = Clock::now();
        // Timed work and hand-overs come first and may close records; drop_closed then empties
        // their slots before the counts are published and the poll set is built.
        take_returned(now);
        resume_pieces(now);
        close_expired_heads(now);
        expire_answers(now);
        sample_answers(now);
        sample_lingering(now);
        queue_complete();
        drop_closed();
        report_descriptors(now, false);
        publish_counts();

        // Sized for the longest stop chain, as fill() needs that room, then cut to what it wrote.
        // With one stop descriptor the order is stop 0, wake 1, listener 2, and the connections
        // from 3 on.
        m_fds.assign(fixed, pollfd{-1, 0, 0});
        const std::size_t stops = stop_poll.fill(m_fds);
        m_fds.resize(stops + 2);
        m_fds[stops] = {m_server.m_wake_fd, POLLIN, 0};
        // While nothing but complete heads fill the room, new connections wait in the kernel.
        const bool accepting =
            (held_heads() < kPendingRoom || held(Phase::head) > 0) && now >= m_listener_rest;
        // poll skips a negative descriptor, so the entry keeps its position while the listener
        // rests.
        m_fds[stops + 1] = {accepting ? listener : -1, POLLIN, 0};
        m_polled.clear();
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            const Record* connection = m_slots[i].get();
            if (connection != nullptr && poll_interest(*connection) != 0) {
                m_polled.push_back(i);
            }
        }
        // Heads, then answers being written, then lingering ones, each in the order they entered:
        // what decides between equals when a room is full.
        std::sort(m_polled.begin(), m_polled.end(), [this](std::size_t a, std::size_t b) {
            const Record& first = *m_slots[a];
            const Record& second = *m_slots[b];
            return std::pair(first.phase, first.entered) < std::pair(second.phase, second.entered);
        });
        for (const std::size_t i : m_polled) {
            m_fds.push_back({m_slots[i]->socket(), poll_interest(*m_slots[i]), 0});
        }
        const milliseconds wait = stop_poll.slice(next_wait(now));
        const int ready = ::poll(m_fds.data(), m_fds.size(), static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) {
                // Starts a whole new round, which looks at the stop flag again and takes a fresh
                // time.
                continue;
            }
            if (!m_server.m_config.quiet) {
                std::fprintf(stderr, "%s[e]poll function failed, errno: %d\n", prefix, errno);
            }
            break;
        }
        if (stop_poll.fired(std::span(m_fds).first(stops))) {
            break;
        }
        if (m_fds[stops].revents != 0) {
            std::uint64_t count = 0;
            // Without this read the descriptor would stay readable and the next poll would return
            // at once. It comes before the next round's take_returned, so a wake sent in between
            // is not lost.
            [[maybe_unused]] const ssize_t got = ::read(m_server.m_wake_fd, &count, sizeof count);
        }
        // The poll may have waited long, so the earlier time would be stale for the phases entered
        // below.
        now = Clock::now();
        // A record keeps its slot through the round: closed ones are dropped after it, and no
        // record takes a slot during it.
        for (std::size_t k = 0; k < m_polled.size(); ++k) {
            // m_polled[k] and this entry were added in the same order, so k links the two.
            const pollfd& polled = m_fds[stops + 2 + k];
            Record* connection = m_slots[m_polled[k]].get();
            if (polled.revents == 0 || connection == nullptr || connection->closed()) {
                continue;
            }
            switch (connection->phase) {
                case Phase::head:
                    if (!read_head(*connection, now)) {
                        connection->close();
                    }
                    break;
                case Phase::writing:
                    write_answer(*connection, now);
                    break;
                case Phase::lingering:
                    read_lingering(*connection);
                    break;
                case Phase::queued:
                case Phase::handling:
                    break;
            }
        }
        drop_closed();
        // New connections come last: heads completed in this round are queued by now and can no
        // longer be closed to make room, and the slots just dropped can be reused.
        if (accepting && m_fds[stops + 1].revents != 0) {
            accept_new(listener, now);
        }
    }
}

void chttpserver::server_master_thread() {
    util::util_thread_set_name("server_master_thread");
    const char* prefix = m_config.log_prefix;
    const int listener = open_listener();
    if (listener < 0) {
        return;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    // Asks the socket for its port rather than the configuration: with a configured port 0 the
    // system picks one.
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        m_listening_port.store(util::get_printable_port_from_socket(&bound));
    }
    kivo::libcommon::info("{}Server started, listening on {}:{}", prefix,
                          util::get_printable_address_from_socket(&m_config.listen_address),
                          m_listening_port.load());
    {
        // Closing a connection is its removal from the loop's table, stop() included.
        AcceptLoop loop(*this);
        // Returns on a stop or a failed poll. The loop object is then destroyed, closing the
        // connections it still holds, before the port is reset and the listener closed.
        loop.run(listener);
    }
    kivo::libcommon::info("{}Server thread terminated", prefix);
    m_listening_port.store(0);
    ::close(listener);
}
