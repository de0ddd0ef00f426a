// TCP and UDP sockets: making, connecting, whole sends and receives a stop request ends.

#include "libcommon/csocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fd_wait.h"
#include "libcommon/net_address.h"

// Wraps one owned descriptor whose recorded type decides which calls work: stream calls refuse a
// UDP socket and datagram calls a TCP one. A connect by name resolves the host, then tries address
// after address through the address overload, which creates the socket when needed, connects
// without blocking and waits in wait_fd(). The waits for a connect, for room to send and for
// readable data take m_stop, so a stop signal must be set beforehand to end them. m_connected is
// set by a successful connect or by assign(), and getpeer() depends on it.
std::atomic<bool> csocket::c_resolve_only_sys{false};
csync csocket::c_resolve_lock{""};

namespace {

using std::chrono::milliseconds;

// A send that makes no progress for this long on a full socket buffer gives up.
constexpr milliseconds kSendStall{20000};

// Zero or a negative time-out means no limit at all, so the wait in connect() then ends with the
// connect itself or a stop request.
std::optional<milliseconds> as_limit(milliseconds timeout) {
    if (timeout.count() <= 0) {
        return std::nullopt;
    }
    return timeout;
}

}  // namespace

csocket::~csocket() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

void csocket::close() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
    m_fd = -1;
    m_type = ST::NONE;
    m_connected = 0;
}

int csocket::makeTCP(int family) {
    close();
    m_fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (m_fd < 0) {
        std::fprintf(stderr, "csocket::makeTCP(): Unable to create socket: %s\n",
                     std::strerror(errno));
        return -1;
    }
    m_type = ST::TCP;
    const int on = 1;
    // A failure is only printed, because the socket still works without the option, with small
    // writes possibly delayed.
    if (const int rc = ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); rc != 0) {
        std::fprintf(stderr, "[e]Can't set TCP_NODELAY on socket, result: %d, errno: %s\n", rc,
                     std::strerror(errno));
    }
    return m_fd;
}

int csocket::makeUDP(int family) {
    close();
    if (family == 0) {
        return -1;
    }
    m_fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (m_fd < 0) {
        return -1;
    }
    m_type = ST::UDP;
    return m_fd;
}

int csocket::allow_both_ip_versions() {
    const int off = 0;
    return ::setsockopt(m_fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
}

// Takes over the descriptor, which close() or the destructor will later close. A negative fd still
// costs the current socket, and the connected flag is kept for TCP alone.
int csocket::assign(int fd, bool tcp, bool connected) {
    close();
    if (fd < 0) {
        return -1;
    }
    m_fd = fd;
    m_type = tcp ? ST::TCP : ST::UDP;
    m_connected = tcp && connected ? 1 : 0;
    return 0;
}

int csocket::leave() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
}

int csocket::getpeer(sockaddr_storage* out) const {
    if (m_fd < 0 || m_type != ST::TCP || m_connected != 1) {
        return -1;
    }
    socklen_t length = sizeof(sockaddr_storage);
    return ::getpeername(m_fd, reinterpret_cast<sockaddr*>(out), &length);
}

int csocket::send(const void* data, unsigned length) {
    if (m_type != ST::TCP || m_fd < 0) {
        return -1;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    unsigned sent = 0;
    // Sending resumes where the kernel stopped: if 600 of 1000 bytes are taken, the next call
    // offers the 400 from offset 600. MSG_NOSIGNAL turns a broken connection into an error return
    // instead of SIGPIPE.
    while (sent < length) {
        // Never blocks in the kernel, whatever the descriptor's mode: a full buffer is waited
        // for below, where a stop request and the stall limit end the wait.
        const ssize_t n = ::send(m_fd, bytes + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            sent += static_cast<unsigned>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The limit starts anew with each wait, so a slow peer that keeps draining the buffer
            // is not cut off after 20 seconds in total.
            if (libcommon_impl::wait_fd(m_fd, POLLOUT, kSendStall, m_stop) == 1) {
                continue;
            }
        }
        // A stream cut after part of a packet is useless to the peer, so a partial send fails.
        return -1;
    }
    return static_cast<int>(sent);
}

int csocket::recv(void* data, unsigned length, bool dont_wait) {
    if (m_type != ST::TCP || m_fd < 0) {
        return -1;
    }
    ssize_t n;
    do {
        n = ::recv(m_fd, data, length, dont_wait ? MSG_DONTWAIT : 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int csocket::sendto(const void* data, unsigned length, const sockaddr_storage* to) {
    if (m_type != ST::UDP || m_fd < 0) {
        return -1;
    }
    ssize_t n;
    do {
        n = ::sendto(m_fd, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(to),
                     util::address_length(to->ss_family));
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int csocket::recvfrom(void* data, unsigned length, sockaddr_storage* from, bool dont_wait) {
    if (m_type != ST::UDP || m_fd < 0) {
        return -1;
    }
    socklen_t from_length = sizeof(sockaddr_storage);
    std::memset(from, 0, sizeof(sockaddr_storage));
    ssize_t n;
    do {
        // MSG_TRUNC makes the result the full size of the datagram, not the bytes stored: 2000
        // bytes arriving for a 1500-byte buffer return 2000, so callers must compare it with
        // length before using it.
        n = ::recvfrom(m_fd, data, length, MSG_TRUNC | (dont_wait ? MSG_DONTWAIT : 0),
                       reinterpret_cast<sockaddr*>(from), &from_length);
    } while (n < 0 && errno == EINTR);
    return static_cast<int>(n);
}

int csocket::wait_readable(milliseconds timeout) const {
    if (m_fd < 0) {
        return -1;
    }
    return libcommon_impl::wait_fd(m_fd, POLLIN, timeout, m_stop);
}

int csocket::bind(const char* address, std::uint16_t port) {
    if (m_fd < 0) {
        return -1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    // Takes a numeric IPv4 address only. inet_pton() does not set errno for malformed text, so
    // EINVAL is supplied for the caller.
    if (::inet_pton(AF_INET, address, &local.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return ::bind(m_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local);
}

int csocket::connect(const util::ResolvedAddress& address, std::uint16_t port,
                     unsigned timeout_seconds) {
    return connect(address, port, milliseconds{static_cast<std::int64_t>(timeout_seconds) * 1000});
}

int csocket::connect(const util::ResolvedAddress& address, std::uint16_t port,
                     milliseconds timeout) {
    if (m_fd < 0 && makeTCP(address.family) < 0) {
        return -1;
    }
    sockaddr_storage remote{};
    util::configure_endpoint_address(&remote, address, port);
    // Always non-blocking, so that a stop request ends even a connect without a time-out.
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        return -1;
    }
    const int rc = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&remote),
                             util::address_length(remote.ss_family));
    // EINPROGRESS and EINTR leave the connect running in the background, so its outcome is
    // collected below instead of calling connect() again.
    if (rc != 0 && errno != EINPROGRESS && errno != EAGAIN && errno != EINTR) {
        return -1;
    }
    if (rc != 0) {
        // The connect's own error is what callers print: the shutdown after it would leave
        // "not connected" in errno instead.
        int error = 0;
        const int ready = libcommon_impl::wait_fd(m_fd, POLLOUT, as_limit(timeout), m_stop);
        if (ready == 0) {
            error = ETIMEDOUT;
        } else if (ready < 0) {
            error = errno;
        } else {
            // A socket also turns writable when its connect fails, so SO_ERROR has to be read to
            // tell the two apart.
            socklen_t size = sizeof error;
            if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            ::shutdown(m_fd, SHUT_RDWR);
            errno = error;
            return -1;
        }
    }
    // The original flags come back, so a later recv() without dont_wait blocks again if it did
    // before.
    if (::fcntl(m_fd, F_SETFL, flags) < 0) {
        return -1;
    }
    m_connected = 1;
    return 0;
}

int csocket::connect(const char* host, std::uint16_t port, unsigned timeout_seconds) {
    return connect(host, port, milliseconds{static_cast<std::int64_t>(timeout_seconds) * 1000});
}

int csocket::connect(const char* host, std::uint16_t port, milliseconds timeout) {
    const auto addresses = util::get_ips_from_dns(host, 0, m_stop);
    // The time-out applies to each address: three silent ones with 5 seconds apiece can take 15
    // seconds.
    for (const auto& address : addresses) {
        if (connect(address, port, timeout) == 0) {
            return 0;
        }
        // The next address gets a fresh socket of its own family.
        const int error = errno;
        // close() may change errno, so the connect's error is put back after it.
        close();
        errno = error;
    }
    return -1;
}

int csocket::sconnect(const char* host, std::uint16_t port, int fd, unsigned timeout_seconds,
                      const kivo::libcommon::StopSignal* stop) {
    csocket socket;
    socket.setStopSignal(stop);
    if (fd >= 0) {
        // The descriptor enters as TCP but not connected, and serves the first address only; later
        // ones get a new socket.
        socket.assign(fd, true, false);
    }
    if (socket.connect(host, port, timeout_seconds) != 0) {
        return -1;  // the socket, the caller's descriptor too, closes here
    }
    // Without leave() the destructor would close the descriptor being returned.
    return socket.leave();
}

util::ResolvedAddress csocket::resolve(const char* host, const kivo::libcommon::StopSignal* stop) {
    return util::host2ip(host, 0, stop);
}

std::string csocket::addr2str(sockaddr_storage* address) {
    return util::get_printable_address_from_socket(address);
}
