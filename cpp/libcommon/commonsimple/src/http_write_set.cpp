// The embedded HTTP server's accept thread: the answers it writes as each client takes them, and
// the connections it keeps after their last answer until the peer has read it.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "http_accept_loop.h"

namespace {

using std::chrono::milliseconds;

// How far an answer's written bytes stand ahead of (positive) or behind (negative) the rate
// every answer is granted, since its first byte.
double standing(std::uint64_t written, std::uint64_t rate,
                std::chrono::steady_clock::duration age) {
    const double seconds = std::chrono::duration<double>(age).count();
    return static_cast<double>(written) - static_cast<double>(rate) * seconds;
}

}  // namespace

void chttpserver::AcceptLoop::take_returned(Clock::time_point now) {
    std::vector<Returned> returned;
    {
        const std::lock_guard lock(m_server.m_returned_mutex);
        returned.swap(m_server.m_returned);
    }
    for (Returned& entry : returned) {
        start_answer(std::move(entry.connection), std::move(entry.answer), now);
    }
}

void chttpserver::AcceptLoop::start_answer(Connection connection, AnswerPtr answer,
                                           Clock::time_point now) {
    const HttpServerTiming& timing = m_server.m_timing;
    if (live(m_writing) >= kWritingRoom) {
        // Nothing waits for a place: an answer furthest behind the granted rate gives up its own.
        const auto behind = libcommon_impl::writing_victim(m_writing, [&](const Writing& entry) {
            return standing(entry.answer.written(), timing.answer_rate, now - entry.since);
        });
        behind->connection->abort();
        behind->connection.reset();
    }
    const std::uint64_t rate = std::max<std::uint64_t>(timing.answer_rate, 1);
    const milliseconds by_size{answer->size() * 1000 / rate};
    const auto deadline = now + std::max(timing.answer_time, by_size);
    const auto group = libcommon_impl::peer_group(connection->peer());
    m_writing.push_back({std::move(connection), libcommon_impl::AnswerWrite(std::move(answer)), now,
                         deadline, false, false, group});
    // Most answers fit the socket at once.
    write_answer(m_writing.size() - 1, now);
}

void chttpserver::AcceptLoop::write_answer(std::size_t index, Clock::time_point now) {
    using Step = libcommon_impl::AnswerWrite::Step;
    Writing& entry = m_writing[index];
    switch (entry.answer.write(entry.connection->socket())) {
        case Step::done:
            finish_answer(index, now);
            return;
        case Step::blocked:
            return;
        case Step::wants_piece:
            entry.awaiting_piece = true;
            entry.piece_queued = false;
            request_piece(entry);
            return;
        case Step::failed:
            entry.connection->abort();
            entry.connection.reset();
            return;
    }
}

void chttpserver::AcceptLoop::finish_answer(std::size_t index, Clock::time_point now) {
    Writing& entry = m_writing[index];
    Connection connection = std::move(entry.connection);
    const auto deadline = entry.deadline;
    const bool keep_alive = entry.answer.answer().keep_alive;
    entry.answer.answer().run_action();
    // The entry may move from here on: moving the connection on can add an answer.
    if (keep_alive) {
        add_head(std::move(connection), now);
    } else {
        linger(std::move(connection), deadline, now);
    }
}

void chttpserver::AcceptLoop::request_piece(Writing& entry) {
    auto body = entry.answer.answer().file;
    body->reading().store(true, std::memory_order_release);
    auto message = std::make_unique<libcommon_impl::cfifomsg_file_piece>(
        body, [server = &m_server] { server->wake_accept_thread(); });
    // Before the heads: a piece is read at once, and its answer holds a place meanwhile.
    message->set_priority(1);
    if (m_server.m_accept_queue.push(std::move(message))) {
        entry.piece_queued = true;
    } else {
        body->reading().store(false, std::memory_order_release);
    }
}

void chttpserver::AcceptLoop::resume_pieces(Clock::time_point now) {
    for (std::size_t i = 0; i < m_writing.size(); ++i) {
        Writing& entry = m_writing[i];
        if (!entry.connection || !entry.awaiting_piece) {
            continue;
        }
        if (!entry.piece_queued) {
            request_piece(entry);
        } else if (!entry.answer.answer().file->reading().load(std::memory_order_acquire)) {
            entry.awaiting_piece = false;
            entry.piece_queued = false;
            write_answer(i, now);
        }
    }
}

void chttpserver::AcceptLoop::expire_answers(Clock::time_point now) {
    for (Writing& entry : m_writing) {
        if (entry.connection && now >= entry.deadline) {
            entry.connection->abort();
            entry.connection.reset();
        }
    }
}

void chttpserver::AcceptLoop::linger(Connection connection, Clock::time_point deadline,
                                     Clock::time_point now) {
    if (live(m_lingering) >= kLingeringRoom) {
        auto longest = m_lingering.end();
        for (auto it = m_lingering.begin(); it != m_lingering.end(); ++it) {
            if (it->connection && (longest == m_lingering.end() || it->since < longest->since)) {
                longest = it;
            }
        }
        longest->connection.reset();
    }
    // Only the sending side: a close with unread bytes would answer with a reset, which drops
    // what the peer has not read of the answer yet.
    ::shutdown(connection->socket(), SHUT_WR);
    m_lingering.push_back({std::move(connection), now, deadline, now, std::nullopt});
}

void chttpserver::AcceptLoop::read_lingering(Lingering& entry) {
    char discard[4096];
    // Bounded, so that a peer that keeps sending cannot hold the loop.
    for (int i = 0; i < 16; ++i) {
        const ssize_t got =
            ::recv(entry.connection->socket(), discard, sizeof discard, MSG_DONTWAIT);
        if (got > 0) {
            entry.discarded += static_cast<std::size_t>(got);
            if (entry.discarded > kLingeringBytes) {
                entry.connection.reset();
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            entry.connection.reset();  // the peer has closed
        }
        return;
    }
}

void chttpserver::AcceptLoop::sample_lingering(Clock::time_point now) {
    const HttpServerTiming& timing = m_server.m_timing;
    for (Lingering& entry : m_lingering) {
        if (!entry.connection) {
            continue;
        }
        if (now >= entry.deadline ||
            (entry.emptied && now >= *entry.emptied + timing.linger_after_empty)) {
            entry.connection.reset();
            continue;
        }
        if (entry.emptied || now < entry.next_sample) {
            continue;
        }
        int queued = 0;
        if (::ioctl(entry.connection->socket(), SIOCOUTQ, &queued) != 0 || queued == 0) {
            entry.emptied = now;
            entry.next_sample = now + timing.linger_after_empty;
        } else {
            entry.next_sample = now + timing.linger_sample;
        }
    }
}
