// The embedded HTTP server's accept thread: every connection no handler holds, in one poll set.

#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "http_answer.h"
#include "http_connection.h"
#include "http_room.h"
#include "libcommon/chttpserver.h"

// One table of slots, one for each connection the loop holds, whatever its phase; a connection
// lent to a handler keeps its slot until it comes back with its answer. Each phase has its room:
// heads (complete ones waiting for the queue included), answers being written, and connections
// lingering after their last answer. A connection moves from head to a handler, back with its
// answer to writing, then to head again if kept alive or to lingering. Nothing here waits on a
// socket.
class chttpserver::AcceptLoop {
public:
    explicit AcceptLoop(chttpserver& server);
    ~AcceptLoop();
    AcceptLoop(const AcceptLoop&) = delete;
    AcceptLoop& operator=(const AcceptLoop&) = delete;

    void run(int listener);

private:
    using Clock = std::chrono::steady_clock;
    using Phase = libcommon_impl::ConnectionPhase;
    using Record = libcommon_impl::HttpConnection;

    // What the room choices (http_room.h) read of a connection. They are given the connections
    // in the order these entered their phase, which decides between equals.
    struct RoomEntry {
        Record* connection;
        bool complete;
        Clock::time_point since;
        libcommon_impl::PeerGroup group;
        std::uint64_t entered;
    };

    // The table (http_accept.cpp). One step's changes never pull a record from under another's:
    // a closed one keeps its slot until drop_closed(), and new records take slots only outside
    // the poll's round.
    Record& take_slot(Connection connection);
    void drop_closed();
    // Counts the connections in the phase whose slot holds them.
    std::size_t held(Phase phase) const;
    std::size_t held_heads() const { return held(Phase::head) + held(Phase::queued); }
    // The records in `phase` (and `also`), in the order they entered it.
    std::vector<RoomEntry> in_phase(Phase phase, std::optional<Phase> also = std::nullopt);
    // Starts a phase with a room of its own (head, writing, lingering): its `since` and its place
    // in the order of entries.
    void enter(Record& connection, Phase phase, Clock::time_point now);

    // Heads (http_accept.cpp).
    void add_head(Record& connection, Clock::time_point now);
    // False when the connection is to be closed.
    bool read_head(Record& connection, Clock::time_point now);
    void answer_at_once(Record& connection, int (*reply)(Answer&), Clock::time_point now);
    void close_expired_heads(Clock::time_point now);
    void queue_complete();
    void accept_new(int listener, Clock::time_point now);
    void out_of_descriptors(Clock::time_point now);
    // Closes the head to close for room, never `keep`; false when every head is complete.
    bool make_head_room(const Record* keep = nullptr);
    void report_descriptors(Clock::time_point now, bool force);

    // Answers and lingering (http_write_set.cpp).
    void take_returned(Clock::time_point now);
    void start_answer(Record& connection, Clock::time_point now);
    void write_answer(Record& connection, Clock::time_point now);
    void finish_answer(Record& connection, Clock::time_point now);
    void request_piece(Record& connection);
    void resume_pieces(Clock::time_point now);
    void expire_answers(Clock::time_point now);
    // Marks what the reader of each answer being written has acknowledged, a step of the pace's
    // span apart.
    void sample_answers(Clock::time_point now);
    void linger(Record& connection, Clock::time_point now);
    void read_lingering(Record& connection);
    void sample_lingering(Clock::time_point now);

    void publish_counts();
    // The poll's wait: until the nearest deadline of any connection, at most the accept tick.
    std::chrono::milliseconds next_wait(Clock::time_point now) const;
    // Calls `step` for every open record the table holds; it may close the record.
    template <typename Step>
    void each(Step step) const {
        for (const Connection& connection : m_slots) {
            if (connection && !connection->closed()) {
                step(*connection);
            }
        }
    }

    chttpserver& m_server;
    // Null while free, or while its record is lent to a handler: a slot is free again only once
    // its record has been dropped.
    std::vector<Connection> m_slots;
    std::vector<std::size_t> m_free_slots;
    std::uint64_t m_entries = 0;
    // When the answers being written are sampled next.
    Clock::time_point m_next_sample{};
    std::vector<pollfd> m_fds;
    // The slot of each connection in the poll set, after the fixed entries.
    std::vector<std::size_t> m_polled;
    // Out of descriptors with nothing to close: the listener rests until then.
    Clock::time_point m_listener_rest{};
    std::uint64_t m_failed_accepts = 0;
    std::optional<Clock::time_point> m_last_report;
};
