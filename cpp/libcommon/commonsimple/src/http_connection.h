// One connection of the embedded HTTP server: everything it holds, from its accept to its close,
// in one record that moves through its phases.

#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "http_answer.h"
#include "http_answer_pace.h"
#include "http_room.h"
#include "libcommon/cfifo.h"
#include "libcommon/http_request.h"

namespace libcommon_impl {

enum class ConnectionPhase : std::uint8_t {
    head,       // the accept thread reads its next request head
    queued,     // the head is complete: it waits for a handler, with the accept thread or queued
    handling,   // a handler builds its answer
    writing,    // the accept thread writes the answer as the client takes it
    lingering,  // after its last answer, until the peer has read it
};

// The record owns the descriptor, which its destruction shuts down and closes, and the bytes
// received on it that no answer has used yet.
class HttpConnection {
public:
    using Clock = std::chrono::steady_clock;

    // `open_count`, when given, counts the connections alive; it must outlive this one.
    HttpConnection(int socket, const sockaddr_storage& peer,
                   std::atomic<unsigned>* open_count = nullptr);
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    int socket() const { return m_socket; }
    const sockaddr_storage& peer() const { return m_peer; }

    std::string_view received() const { return {m_buffer.data(), m_held}; }
    // Takes what has arrived without waiting, up to the room of one request: the bytes added,
    // 0 when the peer has closed or there is no room, -1 when nothing is there (errno EAGAIN) or
    // the connection failed.
    long receive();
    // Drops the bytes an answered request took; what followed stays for the next.
    void consume(std::size_t bytes);
    // Ends the connection at once with a reset, dropping what it has not sent yet, and closes it.
    void abort();
    // Shuts the connection down and closes its descriptor, at once; the record stays until its
    // holder lets it go.
    void close();
    bool closed() const { return m_closed; }

    ConnectionPhase phase = ConnectionPhase::head;
    // Its place in the accept loop's table, kept while a handler holds it.
    std::size_t slot = 0;
    const PeerGroup group;
    int answered = 0;  // requests answered on the connection
    // Once the head is complete: where its request lies in `received()`, for the handler.
    ScanResult scan{};
    // With writing: the answer and how much of it is out.
    std::optional<AnswerWrite> answer;
    // With writing: the file body waits for its next piece, whose request is with the handlers
    // once queued.
    bool awaiting_piece = false;
    bool piece_queued = false;
    // Every byte of every answer handed to the kernel on the connection.
    std::uint64_t handed = 0;
    // With writing: what the connection's reader acknowledged lately, which the room judges the
    // answer by.
    AcknowledgedHistory acknowledged;
    // The start of the phase: the accept or the last answer (head), the answer's first byte
    // (writing), the last answer's end (lingering).
    Clock::time_point since{};
    // When an answer must be out (writing), or the lingering must end at the latest.
    Clock::time_point deadline{};
    // With lingering: when the send queue is looked at next, when it was seen empty, and the
    // bytes read and dropped since the last answer.
    Clock::time_point next_sample{};
    std::optional<Clock::time_point> emptied;
    std::size_t discarded = 0;
    // Counts the entries into head, writing and lingering, so that records that entered at the
    // same time keep the order they entered in.
    std::uint64_t entered = 0;

private:
    int m_socket;
    sockaddr_storage m_peer;
    std::atomic<unsigned>* m_open_count;
    std::array<char, kMaxRequestBytes> m_buffer{};
    std::size_t m_held = 0;
    bool m_closed = false;
};

// What the accept thread polls a connection for in its phase; 0 when it is not polled (a head
// not read further until a handler has answered it, or an answer waiting for a file piece).
short poll_interest(const HttpConnection& connection);

// The one message of the handlers' queue, about a client: answer its connection, whose request
// head is complete, or read the next piece of its answer's file.
struct ServeConnection {
    std::unique_ptr<HttpConnection> connection;
};
struct ReadPiece {
    std::shared_ptr<FileBody> body;
};
class cfifomsg_http_client : public cfifomsg {
public:
    explicit cfifomsg_http_client(std::variant<ServeConnection, ReadPiece> work)
        : work(std::move(work)) {}
    const char* type() const override { return "cfifomsg_http_client"; }

    std::variant<ServeConnection, ReadPiece> work;
};

}  // namespace libcommon_impl
