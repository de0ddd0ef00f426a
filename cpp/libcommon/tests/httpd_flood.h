// Hostile clients of the embedded HTTP server's tests: floods of connections that never complete
// a request head.

#pragma once

#include <arpa/inet.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "httpd_fixture.h"

namespace httpd_flood {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Raises the soft limit of open descriptors to `wanted` where the hard limit allows.
inline void allow_descriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A connection to 127.0.0.1 from `source` (an address of the loopback network), with a receive
// buffer of `receive_buffer` bytes where positive (the kernel raises it to its minimum); -1 when
// refused.
inline int connect_from(const char* source, std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receive_buffer > 0) {
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    const sockaddr_storage to = loopback_address(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Connections that never complete a request head, each opened again once the server has closed
// it. With a trickle interval, every connection sends one more header byte each interval.
class Flood {
public:
    // `pace` spaces the reopens, so that the flood's load on the server does not depend on how
    // fast the server closes.
    Flood(std::uint16_t port, std::size_t count, std::optional<milliseconds> trickle,
          const char* source = "127.0.0.1", milliseconds pace = milliseconds(0))
        : m_port(port), m_trickle(trickle), m_source(source), m_pace(pace) {
        for (std::size_t i = 0; i < count; ++i) {
            m_fds.push_back(connect_from(m_source, port));
            m_sent.push_back(0);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~Flood() {
        m_stop = true;
        m_thread.join();
        for (const int fd : m_fds) {
            if (fd >= 0) {
                ::close(fd);
            }
        }
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    std::size_t reopened() const { return m_reopened.load(); }

private:
    void run() {
        static const std::string kHead = "GET /index.html HTTP/1.1\r\nX-Slow: ";
        auto next_byte = Clock::now();
        auto next_reopen = Clock::now();
        std::vector<pollfd> fds;
        while (!m_stop) {
            fds.clear();
            for (const int fd : m_fds) {
                fds.push_back({fd, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), 20);
            for (std::size_t i = 0; i < m_fds.size(); ++i) {
                // Whatever the server does to a connection ends it: it never gets a head.
                if (m_fds[i] >= 0 && fds[i].revents != 0) {
                    ::close(m_fds[i]);
                    m_fds[i] = -1;
                }
                if (m_fds[i] < 0 && Clock::now() >= next_reopen) {
                    m_fds[i] = connect_from(m_source, m_port);
                    m_sent[i] = 0;
                    ++m_reopened;
                    next_reopen = Clock::now() + m_pace;
                }
            }
            if (m_trickle && Clock::now() >= next_byte) {
                next_byte += *m_trickle;
                for (std::size_t i = 0; i < m_fds.size(); ++i) {
                    const char byte = m_sent[i] < kHead.size() ? kHead[m_sent[i]] : 'x';
                    if (m_fds[i] >= 0 && ::send(m_fds[i], &byte, 1, MSG_NOSIGNAL) == 1) {
                        ++m_sent[i];
                    }
                }
            }
        }
    }

    std::uint16_t m_port;
    std::optional<milliseconds> m_trickle;
    const char* m_source;
    milliseconds m_pace;
    std::vector<int> m_fds;
    std::vector<std::size_t> m_sent;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_reopened{0};
    std::thread m_thread;
};

// Whether the flood is under way: the server has closed some of its connections and its room
// for heads is full again.
inline bool under_way(const Flood& flood, const chttpserver& server) {
    return flood.reopened() > 0 && server.pending_connections() == chttpserver::kPendingRoom;
}

}  // namespace httpd_flood

using httpd_flood::allow_descriptors;
using httpd_flood::connect_from;
using httpd_flood::Flood;
using httpd_flood::under_way;
