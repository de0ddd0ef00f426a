// The embedded HTTP server's connection record: its descriptor, its received bytes, and what its
// phase has the accept thread poll it for.

#include "http_connection.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace libcommon_impl {

HttpConnection::HttpConnection(int socket, const sockaddr_storage& peer,
                               std::atomic<unsigned>* open_count)
    : group(peer_group(peer)), m_socket(socket), m_peer(peer), m_open_count(open_count) {
    if (m_open_count != nullptr) {
        m_open_count->fetch_add(1);
    }
}

HttpConnection::~HttpConnection() {
    // The answer's after-reply actions run while the connection still stands, unless it was
    // closed before.
    answer.reset();
    close();
}

void HttpConnection::close() {
    if (m_socket >= 0) {
        ::shutdown(m_socket, SHUT_RDWR);
        ::close(m_socket);
        m_socket = -1;
    }
    if (m_open_count != nullptr) {
        m_open_count->fetch_sub(1);
        m_open_count = nullptr;
    }
    m_closed = true;
}

long HttpConnection::receive() {
    if (m_held >= m_buffer.size()) {
        return 0;
    }
    ssize_t got;
    do {
        got = ::recv(m_socket, m_buffer.data() + m_held, m_buffer.size() - m_held, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
        m_held += static_cast<std::size_t>(got);
    }
    return static_cast<long>(got);
}

void HttpConnection::consume(std::size_t bytes) {
    bytes = std::min(bytes, m_held);
    std::memmove(m_buffer.data(), m_buffer.data() + bytes, m_held - bytes);
    m_held -= bytes;
}

void HttpConnection::abort() {
    // A reset instead of a close that would still feed the peer what its buffers hold.
    const linger now{1, 0};
    ::setsockopt(m_socket, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    ::close(m_socket);
    m_socket = -1;
    // With the descriptor gone, close() sends no FIN ahead of the reset; it only ends the record.
    close();
}

short poll_interest(const HttpConnection& connection) {
    switch (connection.phase) {
        case ConnectionPhase::head:
        case ConnectionPhase::lingering:
            return POLLIN;
        case ConnectionPhase::writing:
            return connection.awaiting_piece ? 0 : POLLOUT;
        case ConnectionPhase::queued:
        case ConnectionPhase::handling:
            break;
    }
    return 0;
}

}  // namespace libcommon_impl
