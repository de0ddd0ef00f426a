// The embedded HTTP server's accept thread: the connections it holds until each has sent the
// complete head of its next request, and their hand-over to the handlers.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "fd_wait.h"
#include "libcommon/chttpserver.h"
#include "libcommon/console_logger.h"
#include "libcommon/net_address.h"
#include "libcommon/util_thread.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// New connections taken per round, so that those already held are read in between. Once the
// room is full each new one closes a held one, and one per round is taken: a request that arrives
// just after its connection's accept has a round for each of the others before its turn.
constexpr int kAcceptsPerRound = 16;

}  // namespace

struct chttpserver::Pending {
    Connection connection;
    // Its accept, or its last answer: the start of its wait for a complete head.
    Clock::time_point since;
    bool complete = false;
};

namespace {

// The one that has waited longest without a complete head, or the end.
template <typename PendingSet>
auto longest_waiting(PendingSet& pending) {
    auto found = pending.end();
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        if (!it->complete && (found == pending.end() || it->since < found->since)) {
            found = it;
        }
    }
    return found;
}

template <typename PendingSet>
bool all_complete(const PendingSet& pending) {
    return std::all_of(pending.begin(), pending.end(),
                       [](const auto& entry) { return entry.complete; });
}

}  // namespace

bool chttpserver::read_head(Pending& entry) {
    using libcommon_impl::RequestScan;
    cfifomsg_http_client& connection = *entry.connection;
    for (;;) {
        const auto scan = libcommon_impl::scan_request(connection.received());
        switch (scan.state) {
            case RequestScan::complete:
                entry.complete = true;
                return true;
            case RequestScan::not_implemented:
                // The socket does not block: a reply that does not fit at once is left out.
                http_501_not_implemented(connection.socket());
                return false;
            case RequestScan::bad_request:
                http_400_bad_request(connection.socket());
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

void chttpserver::take_back_returned(std::vector<Pending>& pending) {
    std::vector<Connection> returned;
    {
        const std::lock_guard lock(m_returned_mutex);
        returned.swap(m_returned);
    }
    for (Connection& connection : returned) {
        // What it already holds is read first: a pipelined request is queued at once.
        Pending entry{std::move(connection), Clock::now(), false};
        if (read_head(entry)) {
            pending.push_back(std::move(entry));
        }
    }
}

void chttpserver::close_expired(std::vector<Pending>& pending) {
    const auto now = Clock::now();
    std::erase_if(pending, [&](const Pending& entry) {
        return !entry.complete && now - entry.since >= m_timing.head_deadline;
    });
}

void chttpserver::queue_complete(std::vector<Pending>& pending) {
    // Only this thread pushes, so room seen here stays until the push.
    while (m_accept_queue.count() < kAcceptQueueRoom) {
        auto next = pending.end();
        for (auto it = pending.begin(); it != pending.end(); ++it) {
            if (it->complete && (next == pending.end() || it->since < next->since)) {
                next = it;
            }
        }
        if (next == pending.end()) {
            return;
        }
        m_accept_queue.push(std::move(next->connection));
        pending.erase(next);
    }
}

void chttpserver::accept_new(int listener, std::vector<Pending>& pending) {
    const char* prefix = m_config.log_prefix;
    for (int i = 0; i < kAcceptsPerRound; ++i) {
        if (pending.size() >= kPendingRoom && (i > 0 || all_complete(pending))) {
            // Full: one a round, and none while only complete heads are held, as those are never
            // closed for room.
            return;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int client = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                                     SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (client < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && !m_config.quiet) {
                std::fprintf(stderr, "%s[e]accept function failed, errno: %d\n", prefix, errno);
            }
            return;
        }
        if (!m_config.quiet) {
            kivo::libcommon::info("{}new connection accepted from {}:{}", prefix,
                                  util::get_printable_address_from_socket(&peer),
                                  util::get_printable_port_from_socket(&peer));
        }
        if (pending.size() >= kPendingRoom) {
            pending.erase(longest_waiting(pending));
        }
        // A request sent with the handshake is read at once.
        Pending entry{std::make_unique<cfifomsg_http_client>(client, peer), Clock::now(), false};
        if (read_head(entry)) {
            pending.push_back(std::move(entry));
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

    const libcommon_impl::StopPoll stop_poll(&m_stop);
    // Closing a connection is its removal from here, stop() included.
    std::vector<Pending> pending;
    pending.reserve(kPendingRoom + static_cast<std::size_t>(m_thread_count));
    std::vector<pollfd> fds;
    std::vector<std::size_t> polled;  // the entry of each connection's pollfd
    while (m_running.load(std::memory_order_acquire) && !m_stop.requested()) {
        take_back_returned(pending);
        close_expired(pending);
        queue_complete(pending);
        m_pending_count.store(static_cast<unsigned>(pending.size()));

        fds.assign(kivo::libcommon::StopSignal::kMaxChain + 2, pollfd{-1, 0, 0});
        const std::size_t stops = stop_poll.fill(fds);
        fds.resize(stops + 2);
        fds[stops] = {m_wake_fd, POLLIN, 0};
        // While nothing but complete heads fill the room, new connections wait in the kernel.
        const bool accepting = pending.size() < kPendingRoom || !all_complete(pending);
        fds[stops + 1] = {accepting ? listener : -1, POLLIN, 0};
        polled.clear();
        milliseconds wait = m_timing.accept_tick;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            if (pending[i].complete) {
                continue;  // not read further until a handler takes it
            }
            fds.push_back({pending[i].connection->socket(), POLLIN, 0});
            polled.push_back(i);
            const auto left = std::chrono::ceil<milliseconds>(
                pending[i].since + m_timing.head_deadline - Clock::now());
            wait = std::clamp(left, milliseconds{0}, wait);
        }
        const int ready =
            ::poll(fds.data(), fds.size(), static_cast<int>(stop_poll.slice(wait).count()));
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!m_config.quiet) {
                std::fprintf(stderr, "%s[e]poll function failed, errno: %d\n", prefix, errno);
            }
            break;
        }
        if (stop_poll.fired(std::span(fds).first(stops))) {
            break;
        }
        if (fds[stops].revents != 0) {
            std::uint64_t count = 0;
            [[maybe_unused]] const ssize_t got = ::read(m_wake_fd, &count, sizeof count);
        }
        for (std::size_t k = 0; k < polled.size(); ++k) {
            Pending& entry = pending[polled[k]];
            if (fds[stops + 2 + k].revents != 0 && !read_head(entry)) {
                entry.connection.reset();
            }
        }
        std::erase_if(pending, [](const Pending& entry) { return !entry.connection; });
        if (accepting && fds[stops + 1].revents != 0) {
            accept_new(listener, pending);
        }
    }
    pending.clear();
    m_pending_count.store(0);
    kivo::libcommon::info("{}Server thread terminated", prefix);
    m_listening_port.store(0);
    ::close(listener);
}
