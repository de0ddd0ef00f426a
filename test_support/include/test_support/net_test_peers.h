// Fake peers and sockets on loopback for the socket and packet-protocol tests.

#pragma once

// Fake peers on loopback for the socket and packet-protocol tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <libdecode/file_io.h>

// Tests spell packets with designated initializers and leave the other fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace net_test {

using Fd = kivo::file_io::UniqueFd;

inline std::uint16_t local_port(int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return address.ss_family == AF_INET6
               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
}

// A socket bound to a loopback address of the family (port 0: the kernel's choice).
inline Fd bound(int type, int family, std::uint16_t port) {
    Fd fd(::socket(family, type | SOCK_CLOEXEC, 0));
    const int on = 1;
    if (family == AF_INET6) {
        ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return Fd{};
        }
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            return Fd{};
        }
    }
    return fd;
}

inline Fd tcp_listener(int family = AF_INET, std::uint16_t port = 0, int backlog = 8) {
    Fd fd = bound(SOCK_STREAM, family, port);
    if (fd.get() >= 0) {
        ::listen(fd.get(), backlog);
    }
    return fd;
}

inline Fd udp_peer(int family = AF_INET, std::uint16_t port = 0) {
    return bound(SOCK_DGRAM, family, port);
}

// How long a peer waits by default for what must come: only a hang outlasts it, never a loaded
// machine. A test that shows something does not come waits a short time of its own.
constexpr int kMustComeMs = 30000;

inline bool readable(int fd, int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
}

inline Fd accept_within(int listener, int wait_ms = kMustComeMs) {
    if (!readable(listener, wait_ms)) {
        return Fd{};
    }
    return Fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

inline void write_all(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

inline bool read_exact(int fd, std::uint8_t* out, std::size_t size, int wait_ms = kMustComeMs) {
    std::size_t done = 0;
    while (done < size) {
        if (!readable(fd, wait_ms)) {
            return false;
        }
        const ssize_t n = ::recv(fd, out + done, size - done, 0);
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// A packet on the wire, as a fake peer builds and reads it.
struct Wire {
    std::uint16_t magic = 0x0B0A;
    std::uint16_t trunk = 0;
    std::uint32_t session = 0;
    std::uint8_t type = 0;
    std::uint8_t id = 0;
    std::vector<std::uint8_t> payload;
    std::optional<std::uint16_t> length;  // overrides the payload's size in the header

    std::vector<std::uint8_t> bytes() const {
        const std::uint16_t len = length.value_or(static_cast<std::uint16_t>(payload.size()));
        std::vector<std::uint8_t> b = {static_cast<std::uint8_t>(magic),
                                       static_cast<std::uint8_t>(magic >> 8),
                                       static_cast<std::uint8_t>(trunk),
                                       static_cast<std::uint8_t>(trunk >> 8),
                                       static_cast<std::uint8_t>(session),
                                       static_cast<std::uint8_t>(session >> 8),
                                       static_cast<std::uint8_t>(session >> 16),
                                       static_cast<std::uint8_t>(session >> 24),
                                       type,
                                       id,
                                       static_cast<std::uint8_t>(len),
                                       static_cast<std::uint8_t>(len >> 8)};
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    static Wire parse(const std::vector<std::uint8_t>& b) {
        Wire w;
        w.magic = static_cast<std::uint16_t>(b[0] | (b[1] << 8));
        w.trunk = static_cast<std::uint16_t>(b[2] | (b[3] << 8));
        w.session = static_cast<std::uint32_t>(b[4] | (b[5] << 8) | (b[6] << 16)) |
                    (static_cast<std::uint32_t>(b[7]) << 24);
        w.type = b[8];
        w.id = b[9];
        w.length = static_cast<std::uint16_t>(b[10] | (b[11] << 8));
        w.payload.assign(b.begin() + 12, b.end());
        return w;
    }
};

inline std::vector<std::uint8_t> le32(std::int64_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    return {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
            static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
}

inline std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a,
                                        const std::vector<std::uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The next packet on a TCP stream.
inline std::optional<Wire> read_packet(int fd, int wait_ms = kMustComeMs) {
    std::vector<std::uint8_t> b(12);
    if (!read_exact(fd, b.data(), 12, wait_ms)) {
        return std::nullopt;
    }
    const std::size_t len = static_cast<std::size_t>(b[10] | (b[11] << 8));
    b.resize(12 + len);
    if (len > 0 && !read_exact(fd, b.data() + 12, len, wait_ms)) {
        return std::nullopt;
    }
    return Wire::parse(b);
}

// The next datagram as a packet, with its sender.
inline std::optional<Wire> receive_packet(int fd, sockaddr_storage* from,
                                          int wait_ms = kMustComeMs) {
    if (!readable(fd, wait_ms)) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> b(2000);
    socklen_t length = sizeof(sockaddr_storage);
    const ssize_t n =
        ::recvfrom(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(from), &length);
    if (n < 12) {
        return std::nullopt;
    }
    b.resize(static_cast<std::size_t>(n));
    return Wire::parse(b);
}

inline void send_to(int fd, const sockaddr_storage& to, const std::vector<std::uint8_t>& bytes) {
    const socklen_t length = to.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    ::sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), length);
}

inline sockaddr_storage loopback4(std::uint16_t port) {
    sockaddr_storage s{};
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(port);
    return s;
}

// A TCP listener that never accepts and whose accept queue is full, so the kernel drops further
// connection attempts: a black hole on loopback for connect time-outs.
struct BlackHole {
    Fd listener;
    std::vector<Fd> fillers;
    std::uint16_t port = 0;

    explicit BlackHole(int family = AF_INET, std::uint16_t want_port = 0) {
        listener = bound(SOCK_STREAM, family, want_port);
        ::listen(listener.get(), 0);
        port = local_port(listener.get());
        for (int i = 0; i < 3; ++i) {
            Fd c(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            sockaddr_storage to{};
            if (family == AF_INET6) {
                auto* a = reinterpret_cast<sockaddr_in6*>(&to);
                a->sin6_family = AF_INET6;
                a->sin6_addr = in6addr_loopback;
                a->sin6_port = htons(port);
            } else {
                to = loopback4(port);
            }
            ::connect(c.get(), reinterpret_cast<sockaddr*>(&to),
                      family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in));
            fillers.push_back(std::move(c));
        }
        ::usleep(100000);  // let the handshakes of the fillers settle
    }
};

}  // namespace net_test
