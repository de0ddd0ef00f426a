// The embedded HTTP server's accept thread: the answers it writes as each client takes them, and
// the connections it keeps after their last answer until the peer has read it.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <vector>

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

// What a connection's reader has acknowledged: the bytes handed to the kernel on it, over all
// its answers, less those still in its send queue.
struct Acknowledged {
    std::uint64_t bytes = 0;
    bool queued = false;  // bytes wait in the send queue
};
Acknowledged acknowledged(const libcommon_impl::HttpConnection& connection) {
    int queued = 0;
    if (::ioctl(connection.socket(), SIOCOUTQ, &queued) != 0 || queued < 0) {
        // Not for a connected TCP socket: the most it can have acknowledged, none known to wait.
        return {connection.handed, false};
    }
    const auto waiting = static_cast<std::uint64_t>(queued);
    return {connection.handed - std::min(connection.handed, waiting), waiting > 0};
}

}  // namespace

void chttpserver::AcceptLoop::take_returned(Clock::time_point now) {
    std::vector<Connection> returned;
    {
        const std::lock_guard lock(m_server.m_returned_mutex);
        returned.swap(m_server.m_returned);
    }
    for (Connection& connection : returned) {
        Connection& slot = m_slots[connection->slot];
        slot = std::move(connection);
        start_answer(*slot, now);
    }
}

void chttpserver::AcceptLoop::start_answer(Record& connection, Clock::time_point now) {
    const HttpServerTiming& timing = m_server.m_timing;
    if (held(Phase::writing) >= kWritingRoom) {
        // Nothing waits for a place: an answer whose reader stopped or lags gives up its own.
        auto writing = in_phase(Phase::writing);
        // Read now, once each: acknowledgements go on between the samples.
        std::vector<libcommon_impl::AnswerPace> paces;
        paces.reserve(writing.size());
        for (const RoomEntry& entry : writing) {
            Record& record = *entry.connection;
            const Acknowledged figure = acknowledged(record);
            record.acknowledged.note(now, figure.bytes);
            paces.push_back(
                record.acknowledged.pace(now, figure.bytes, timing.answer_rate, figure.queued));
        }
        const auto victim = libcommon_impl::writing_victim(
            writing,
            [&](const RoomEntry& entry) {
                return paces[static_cast<std::size_t>(&entry - writing.data())];
            },
            [&](const RoomEntry& entry) {
                return standing(entry.connection->answer->written(), timing.answer_rate,
                                now - entry.since);
            });
        victim->connection->abort();
    }
    const std::uint64_t rate = std::max<std::uint64_t>(timing.answer_rate, 1);
    const milliseconds by_size{connection.answer->answer().size() * 1000 / rate};
    enter(connection, Phase::writing, now);
    connection.deadline = now + std::max(timing.answer_time, by_size);
    connection.awaiting_piece = false;
    connection.piece_queued = false;
    // From what the reader had taken so far, of an earlier answer too; nothing to ask the kernel
    // before the connection's first byte.
    connection.acknowledged.start(now, timing.pace_span,
                                  connection.handed == 0 ? 0 : acknowledged(connection).bytes);
    // Most answers fit the socket at once.
    write_answer(connection, now);
}

void chttpserver::AcceptLoop::write_answer(Record& connection, Clock::time_point now) {
    using Step = libcommon_impl::AnswerWrite::Step;
    const std::uint64_t before = connection.answer->written();
    const Step step = connection.answer->write(connection.socket());
    connection.handed += connection.answer->written() - before;
    switch (step) {
        case Step::done:
            finish_answer(connection, now);
            return;
        case Step::blocked:
            return;
        case Step::wants_piece:
            connection.awaiting_piece = true;
            connection.piece_queued = false;
            request_piece(connection);
            return;
        case Step::failed:
            connection.abort();
            return;
    }
}

void chttpserver::AcceptLoop::finish_answer(Record& connection, Clock::time_point now) {
    const bool keep_alive = connection.answer->answer().keep_alive;
    connection.answer->answer().run_action();
    connection.answer.reset();
    if (keep_alive) {
        add_head(connection, now);
    } else {
        linger(connection, now);
    }
}

void chttpserver::AcceptLoop::request_piece(Record& connection) {
    auto body = connection.answer->answer().file;
    body->reading().store(true, std::memory_order_release);
    auto message =
        std::make_unique<libcommon_impl::cfifomsg_http_client>(libcommon_impl::ReadPiece{body});
    // Before the heads: a piece is read at once, and its answer holds a place meanwhile.
    message->set_priority(1);
    if (m_server.m_accept_queue.push(std::move(message))) {
        connection.piece_queued = true;
    } else {
        body->reading().store(false, std::memory_order_release);
    }
}

void chttpserver::AcceptLoop::resume_pieces(Clock::time_point now) {
    each([&](Record& connection) {
        if (connection.phase != Phase::writing || !connection.awaiting_piece) {
            return;
        }
        if (!connection.piece_queued) {
            request_piece(connection);
        } else if (!connection.answer->answer().file->reading().load(std::memory_order_acquire)) {
            connection.awaiting_piece = false;
            connection.piece_queued = false;
            write_answer(connection, now);
        }
    });
}

void chttpserver::AcceptLoop::expire_answers(Clock::time_point now) {
    each([&](Record& connection) {
        if (connection.phase == Phase::writing && now >= connection.deadline) {
            connection.abort();
        }
    });
}

void chttpserver::AcceptLoop::sample_answers(Clock::time_point now) {
    if (now < m_next_sample) {
        return;
    }
    // One sample of every answer at once, so that their number adds no wake-ups.
    each([&](Record& connection) {
        if (connection.phase == Phase::writing) {
            connection.acknowledged.note(now, acknowledged(connection).bytes);
        }
    });
    m_next_sample = now + libcommon_impl::AcknowledgedHistory::step(m_server.m_timing.pace_span);
}

void chttpserver::AcceptLoop::linger(Record& connection, Clock::time_point now) {
    if (held(Phase::lingering) >= kLingeringRoom) {
        auto lingering = in_phase(Phase::lingering);
        const auto longest = std::min_element(
            lingering.begin(), lingering.end(),
            [](const RoomEntry& a, const RoomEntry& b) { return a.since < b.since; });
        longest->connection->close();
    }
    // Only the sending side: a close with unread bytes would answer with a reset, which drops
    // what the peer has not read of the answer yet.
    ::shutdown(connection.socket(), SHUT_WR);
    // The deadline of its last answer stays.
    enter(connection, Phase::lingering, now);
    connection.next_sample = now;
    connection.emptied.reset();
    connection.discarded = 0;
}

void chttpserver::AcceptLoop::read_lingering(Record& connection) {
    char discard[4096];
    // Bounded, so that a peer that keeps sending cannot hold the loop.
    for (int i = 0; i < 16; ++i) {
        const ssize_t got = ::recv(connection.socket(), discard, sizeof discard, MSG_DONTWAIT);
        if (got > 0) {
            connection.discarded += static_cast<std::size_t>(got);
            if (connection.discarded > kLingeringBytes) {
                connection.close();
                return;
            }
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            connection.close();  // the peer has closed
        }
        return;
    }
}

void chttpserver::AcceptLoop::sample_lingering(Clock::time_point now) {
    const HttpServerTiming& timing = m_server.m_timing;
    each([&](Record& connection) {
        if (connection.phase != Phase::lingering) {
            return;
        }
        if (now >= connection.deadline ||
            (connection.emptied && now >= *connection.emptied + timing.linger_after_empty)) {
            connection.close();
            return;
        }
        if (connection.emptied || now < connection.next_sample) {
            return;
        }
        int queued = 0;
        if (::ioctl(connection.socket(), SIOCOUTQ, &queued) != 0 || queued == 0) {
            connection.emptied = now;
            connection.next_sample = now + timing.linger_after_empty;
        } else {
            connection.next_sample = now + timing.linger_sample;
        }
    });
}
