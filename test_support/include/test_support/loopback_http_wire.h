// Raw HTTP exchanges with a server on loopback, for the HTTP server tests.

#pragma once

// Raw HTTP exchanges with a server on 127.0.0.1: connect, send a request as written, read the
// whole answer until the server closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace http_test {

inline sockaddr_storage loopback_address(std::uint16_t port) {
    sockaddr_storage storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return storage;
}

// -1 when nothing listens.
inline int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_storage address = loopback_address(port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(sockaddr_in)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline void send_text(int fd, const std::string& text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// What the server sends until `complete` holds for what has arrived, the server closes the
// connection, or the wait is over.
template <typename Complete>
std::string read_until(int fd, std::chrono::milliseconds wait, Complete complete) {
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!complete(received) && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) {
            continue;
        }
        char buffer[8192];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
    return received;
}

// Everything the server sends until it closes the connection (or the wait is over).
inline std::string read_until_closed(int fd,
                                     std::chrono::milliseconds wait = std::chrono::seconds(3)) {
    return read_until(fd, wait, [](const std::string&) { return false; });
}

}  // namespace http_test
