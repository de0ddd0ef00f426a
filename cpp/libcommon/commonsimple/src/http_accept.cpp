// The embedded HTTP server's accept thread: its poll loop, and the connections it holds until each
// has sent the complete head of its next request, with their hand-over to the handlers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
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

// Closed entries stay in place until the end of a step.
template <typename Set>
bool all_complete(const Set& heads) {
    return std::all_of(heads.begin(), heads.end(),
                       [](const auto& entry) { return !entry.connection || entry.complete; });
}

}  // namespace

chttpserver::AcceptLoop::AcceptLoop(chttpserver& server) : m_server(server) {
    m_heads.reserve(kPendingRoom + 1);
    m_writing.reserve(kWritingRoom);
    m_lingering.reserve(kLingeringRoom);
}

chttpserver::AcceptLoop::~AcceptLoop() {
    report_descriptors(Clock::now(), true);
    m_heads.clear();
    m_writing.clear();
    m_lingering.clear();
    publish_counts();
}

void chttpserver::AcceptLoop::add_head(Connection connection, Clock::time_point now) {
    const auto group = libcommon_impl::peer_group(connection->peer());
    Head entry{std::move(connection), now, false, group};
    // What it already holds is read first: a request sent with the handshake, or one pipelined
    // behind the last, is queued at once.
    if (!read_head(entry, now)) {
        return;
    }
    if (live(m_heads) >= kPendingRoom && !entry.complete) {
        make_head_room();
    }
    m_heads.push_back(std::move(entry));
}

void chttpserver::AcceptLoop::answer_at_once(Connection connection, int (*reply)(int),
                                             Clock::time_point now) {
    auto answer = std::make_unique<libcommon_impl::Answer>();
    {
        const libcommon_impl::AnswerBuilder builder(connection->socket(), *answer);
        reply(connection->socket());
    }
    start_answer(std::move(connection), std::move(answer), now);
}

bool chttpserver::AcceptLoop::read_head(Head& entry, Clock::time_point now) {
    using libcommon_impl::RequestScan;
    cfifomsg_http_client& connection = *entry.connection;
    for (;;) {
        const auto scan = libcommon_impl::scan_request(connection.received());
        switch (scan.state) {
            case RequestScan::complete:
                entry.complete = true;
                return true;
            case RequestScan::not_implemented:
                answer_at_once(std::move(entry.connection), http_501_not_implemented, now);
                return false;
            case RequestScan::bad_request:
                answer_at_once(std::move(entry.connection), http_400_bad_request, now);
                return false;
            case RequestScan::version_not_supported:
                answer_at_once(std::move(entry.connection), http_505_version_not_supported, now);
                return false;
            case RequestScan::refused:
                return false;
            case RequestScan::incomplete:
                break;
        }
        const long got = connection.receive();
        if (got < 0) {
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (got == 0) {
            return false;  // the peer has closed, or a head longer than a request may be
        }
    }
}

bool chttpserver::AcceptLoop::make_head_room() {
    const auto victim = libcommon_impl::room_victim(m_heads);
    if (victim == m_heads.end()) {
        return false;
    }
    victim->connection.reset();
    return true;
}

void chttpserver::AcceptLoop::close_expired_heads(Clock::time_point now) {
    for (Head& entry : m_heads) {
        if (!entry.complete && now - entry.since >= m_server.m_timing.head_deadline) {
            entry.connection.reset();
        }
    }
}

void chttpserver::AcceptLoop::queue_complete() {
    // Only this thread adds heads, so room seen here stays until the push.
    while (m_server.m_queued_heads.load() < kAcceptQueueRoom) {
        auto next = m_heads.end();
        for (auto it = m_heads.begin(); it != m_heads.end(); ++it) {
            if (it->connection && it->complete &&
                (next == m_heads.end() || it->since < next->since)) {
                next = it;
            }
        }
        if (next == m_heads.end()) {
            return;
        }
        m_server.m_queued_heads.fetch_add(1);
        if (!m_server.m_accept_queue.push(std::move(next->connection))) {
            m_server.m_queued_heads.fetch_sub(1);
        }
        next->connection.reset();
    }
}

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
        m_listener_rest = now + m_server.m_timing.descriptor_pause;
    }
}

void chttpserver::AcceptLoop::accept_new(int listener, Clock::time_point now) {
    const __httpdConfig& config = m_server.m_config;
    const HttpServerSeams& seams = m_server.m_seams;
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        if (live(m_heads) >= kPendingRoom && (i > 0 || all_complete(m_heads))) {
            // Full: one a round, and none while only complete heads are held, as those are never
            // closed for room.
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        int client = -1;
        if (seams.accept_fails_from > 0 &&
            m_server.m_open_connections.load() >= seams.accept_fails_from) {
            errno = EMFILE;
        } else {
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
        if (live(m_heads) >= kPendingRoom) {
            make_head_room();
        }
        add_head(std::make_unique<cfifomsg_http_client>(client, peer, &m_server.m_open_connections),
                 now);
    }
}

void chttpserver::AcceptLoop::publish_counts() {
    m_server.m_pending_count.store(static_cast<unsigned>(m_heads.size()));
    m_server.m_writing_count.store(static_cast<unsigned>(m_writing.size()));
    m_server.m_lingering_count.store(static_cast<unsigned>(m_lingering.size()));
}

std::chrono::milliseconds chttpserver::AcceptLoop::next_wait(Clock::time_point now) const {
    const HttpServerTiming& timing = m_server.m_timing;
    Clock::time_point nearest = now + timing.accept_tick;
    for (const Head& entry : m_heads) {
        if (!entry.complete) {
            nearest = std::min(nearest, entry.since + timing.head_deadline);
        }
    }
    for (const Writing& entry : m_writing) {
        nearest = std::min(nearest, entry.deadline);
    }
    for (const Lingering& entry : m_lingering) {
        nearest = std::min({nearest, entry.deadline, entry.next_sample});
        if (entry.emptied) {
            nearest = std::min(nearest, *entry.emptied + timing.linger_after_empty);
        }
    }
    if (m_listener_rest > now) {
        nearest = std::min(nearest, m_listener_rest);
    }
    if (m_failed_accepts > 0 && m_last_report) {
        nearest = std::min(nearest, *m_last_report + timing.descriptor_report);
    }
    return std::clamp(std::chrono::ceil<milliseconds>(nearest - now), milliseconds{0},
                      timing.accept_tick);
}

void chttpserver::AcceptLoop::drop_closed() {
    std::erase_if(m_heads, [](const Head& entry) { return !entry.connection; });
    std::erase_if(m_writing, [](const Writing& entry) { return !entry.connection; });
    std::erase_if(m_lingering, [](const Lingering& entry) { return !entry.connection; });
}

void chttpserver::AcceptLoop::run(int listener) {
    const char* prefix = m_server.m_config.log_prefix;
    const libcommon_impl::StopPoll stop_poll(&m_server.m_stop);
    const std::size_t fixed = kivo::libcommon::StopSignal::kMaxChain + 2;
    while (m_server.m_running.load(std::memory_order_acquire) && !m_server.m_stop.requested()) {
        auto now = Clock::now();
        take_returned(now);
        resume_pieces(now);
        close_expired_heads(now);
        expire_answers(now);
        sample_lingering(now);
        queue_complete();
        drop_closed();
        report_descriptors(now, false);
        publish_counts();

        m_fds.assign(fixed, pollfd{-1, 0, 0});
        const std::size_t stops = stop_poll.fill(m_fds);
        m_fds.resize(stops + 2);
        m_fds[stops] = {m_server.m_wake_fd, POLLIN, 0};
        // While nothing but complete heads fill the room, new connections wait in the kernel.
        const bool accepting =
            (m_heads.size() < kPendingRoom || !all_complete(m_heads)) && now >= m_listener_rest;
        m_fds[stops + 1] = {accepting ? listener : -1, POLLIN, 0};
        m_polled.clear();
        for (std::size_t i = 0; i < m_heads.size(); ++i) {
            if (!m_heads[i].complete) {  // not read further until a handler takes it
                m_fds.push_back({m_heads[i].connection->socket(), POLLIN, 0});
                m_polled.push_back({Kind::head, i});
            }
        }
        for (std::size_t i = 0; i < m_writing.size(); ++i) {
            if (!m_writing[i].awaiting_piece) {
                m_fds.push_back({m_writing[i].connection->socket(), POLLOUT, 0});
                m_polled.push_back({Kind::writing, i});
            }
        }
        for (std::size_t i = 0; i < m_lingering.size(); ++i) {
            m_fds.push_back({m_lingering[i].connection->socket(), POLLIN, 0});
            m_polled.push_back({Kind::lingering, i});
        }
        const milliseconds wait = stop_poll.slice(next_wait(now));
        const int ready = ::poll(m_fds.data(), m_fds.size(), static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) {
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
            [[maybe_unused]] const ssize_t got = ::read(m_server.m_wake_fd, &count, sizeof count);
        }
        now = Clock::now();
        // Entries move between sets only at the end of a step; the indexes stay valid until then
        // because moves leave closed entries in place and appends go to the end.
        for (std::size_t k = 0; k < m_polled.size(); ++k) {
            if (m_fds[stops + 2 + k].revents == 0) {
                continue;
            }
            const Polled& polled = m_polled[k];
            switch (polled.kind) {
                case Kind::head: {
                    Head& entry = m_heads[polled.index];
                    if (entry.connection && !read_head(entry, now)) {
                        entry.connection.reset();
                    }
                    break;
                }
                case Kind::writing:
                    if (m_writing[polled.index].connection) {
                        write_answer(polled.index, now);
                    }
                    break;
                case Kind::lingering:
                    if (m_lingering[polled.index].connection) {
                        read_lingering(m_lingering[polled.index]);
                    }
                    break;
            }
        }
        drop_closed();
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
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        m_listening_port.store(util::get_printable_port_from_socket(&bound));
    }
    kivo::libcommon::info("{}Server started, listening on {}:{}", prefix,
                          util::get_printable_address_from_socket(&m_config.listen_address),
                          m_listening_port.load());
    {
        // Closing a connection is its removal from the loop's sets, stop() included.
        AcceptLoop loop(*this);
        loop.run(listener);
    }
    kivo::libcommon::info("{}Server thread terminated", prefix);
    m_listening_port.store(0);
    ::close(listener);
}
