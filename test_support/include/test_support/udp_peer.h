// A UDP peer on loopback that can answer whoever last wrote to it, for the UDP stream tests.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

// A UDP socket on a loopback address (IPv4 or IPv6) with a port of the kernel's choosing that
// remembers who last wrote to it and can answer from its own port.
class UdpPeer {
public:
    explicit UdpPeer(const std::string& address = "127.0.0.1") {
        m_v6 = address.find(':') != std::string::npos;
        m_fd = ::socket(m_v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_storage local{};
        socklen_t length = 0;
        if (m_v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
            in6->sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
            length = sizeof *in6;
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&local);
            in4->sin_family = AF_INET;
            ::inet_pton(AF_INET, address.c_str(), &in4->sin_addr);
            length = sizeof *in4;
        }
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), length);
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length);
        m_port = ntohs(m_v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                            : reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    std::uint16_t port() const { return m_port; }

    // The next datagram, or nothing within the wait; its sender becomes the one `reply` answers.
    std::optional<std::string> receive(int wait_ms = 2000) {
        pollfd ready{m_fd, POLLIN, 0};
        if (::poll(&ready, 1, wait_ms) != 1) {
            return std::nullopt;
        }
        char buffer[65536];
        m_sender_length = sizeof m_sender;
        const ssize_t n = ::recvfrom(m_fd, buffer, sizeof buffer, 0,
                                     reinterpret_cast<sockaddr*>(&m_sender), &m_sender_length);
        if (n < 0) {
            return std::nullopt;
        }
        return std::string(buffer, static_cast<std::size_t>(n));
    }
    // To the last sender.
    void reply(const std::string& datagram) const {
        ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&m_sender), m_sender_length);
    }
    // To the last sender of `other`, from this socket.
    void send_to_sender_of(const UdpPeer& other, const std::string& datagram) const {
        ::sendto(m_fd, datagram.data(), datagram.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&other.m_sender), other.m_sender_length);
    }

private:
    int m_fd = -1;
    bool m_v6 = false;
    std::uint16_t m_port = 0;
    sockaddr_storage m_sender{};
    socklen_t m_sender_length = 0;
};
