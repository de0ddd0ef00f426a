// The embedded HTTP server's accept thread: every connection no handler holds, in one poll set.

#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "http_answer.h"
#include "http_room.h"
#include "libcommon/chttpserver.h"

// Three sets, each with room of its own: connections reading their next request head, answers
// being written, and connections lingering after their last answer until the peer has it. A
// connection moves from the first to a handler, back with its answer to the second, then to
// the first again if kept alive or to the third. Nothing here waits on a socket.
class chttpserver::AcceptLoop {
public:
    explicit AcceptLoop(chttpserver& server);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    void run(int listener);

private:
    using Clock = std::chrono::steady_clock;

    struct Head {
        Connection connection;
        // Its accept, or its last answer: the start of its wait for a complete head.
        Clock::time_point since;
        bool complete = false;
        libcommon_impl::PeerGroup group{};
    };
    struct Writing {
        Connection connection;
        libcommon_impl::AnswerWrite answer;
        Clock::time_point since;
        Clock::time_point deadline;
        // The file body waits for its next piece, whose request is with the handlers once queued.
        bool awaiting_piece = false;
        bool piece_queued = false;
        libcommon_impl::PeerGroup group{};
    };
    struct Lingering {
        Connection connection;
        Clock::time_point since;
        Clock::time_point deadline;
        Clock::time_point next_sample;
        std::optional<Clock::time_point> emptied;
        std::size_t discarded = 0;
    };
    // What one entry of the poll set stands for.
    enum class Kind : std::uint8_t { head, writing, lingering };
    struct Polled {
        Kind kind;
        std::size_t index;
    };

    // Heads (http_accept.cpp).
    void add_head(Connection connection, Clock::time_point now);
    bool read_head(Head& entry, Clock::time_point now);
    void answer_at_once(Connection connection, int (*reply)(int), Clock::time_point now);
    void close_expired_heads(Clock::time_point now);
    void queue_complete();
    void accept_new(int listener, Clock::time_point now);
    void out_of_descriptors(Clock::time_point now);
    // Closes the connection to close for room; false when every head is complete.
    bool make_head_room();
    void report_descriptors(Clock::time_point now, bool force);

    // Answers and lingering (http_write_set.cpp).
    void take_returned(Clock::time_point now);
    void start_answer(Connection connection, AnswerPtr answer, Clock::time_point now);
    // By index: moving a connection on may add to the set.
    void write_answer(std::size_t index, Clock::time_point now);
    void finish_answer(std::size_t index, Clock::time_point now);
    void request_piece(Writing& entry);
    void resume_pieces(Clock::time_point now);
    void expire_answers(Clock::time_point now);
    void linger(Connection connection, Clock::time_point deadline, Clock::time_point now);
    void read_lingering(Lingering& entry);
    void sample_lingering(Clock::time_point now);

    // The entries of a set still open: closed ones stay in place until the end of a step.
    template <typename Set>
    static std::size_t live(const Set& set) {
        return static_cast<std::size_t>(std::count_if(
            set.begin(), set.end(), [](const auto& entry) { return entry.connection != nullptr; }));
    }

    void publish_counts();
    // The poll's wait: until the nearest deadline of any set, at most the accept tick.
    std::chrono::milliseconds next_wait(Clock::time_point now) const;
    void drop_closed();

    chttpserver& m_server;
    std::vector<Head> m_heads;
    std::vector<Writing> m_writing;
    std::vector<Lingering> m_lingering;
    std::vector<pollfd> m_fds;
    std::vector<Polled> m_polled;
    // Out of descriptors with nothing to close: the listener rests until then.
    Clock::time_point m_listener_rest{};
    std::uint64_t m_failed_accepts = 0;
    std::optional<Clock::time_point> m_last_report;
};
