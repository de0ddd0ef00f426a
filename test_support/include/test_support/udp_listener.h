// A UDP socket on loopback standing in for a collector, for the tests of what is sent to it.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>

// A UDP socket on 127.0.0.1 with a port of the kernel's choosing, standing in for a collector.
class UdpListener {
public:
    UdpListener() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }
    ~UdpListener() { ::close(m_fd); }
    UdpListener(const UdpListener&) = delete;
    UdpListener& operator=(const UdpListener&) = delete;

    std::uint16_t port() const { return m_port; }

    // The next datagram, or nothing when none arrives within the wait.
    std::optional<std::string> receive(int wait_ms = 2000) const {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        const ssize_t length = ::recv(m_fd, buffer, sizeof buffer, 0);
        if (length < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(length));
    }

private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};
