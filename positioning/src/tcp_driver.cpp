// Connects to a GPS receiver over TCP and reads it on its own thread until stopped.

#include "positioning/tcp_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <libcommon/console_logger.h>

namespace kivo::positioning {

namespace {
// Opens a socket without blocking, waits for the connection in poll, then starts a reader thread
// that passes received bytes to the registered callback. connect_with_timeout, disconnect and the
// destructor go through cleanup(), which stops and joins the reader before the descriptor is
// closed. m_connected keeps the reader running, while m_interrupted and the eventfd end a wait
// early. m_fd_mutex guards closing and sending, and m_callback_mutex guards the callback.
constexpr std::size_t kReadSize = 256;
constexpr timeval kSocketTimeout{2, 0};
}  // namespace

TcpDriver::TcpDriver(const std::string& device) : TcpDriver(device, Timing{}) {}

TcpDriver::TcpDriver(const std::string& device, Timing timing)
    : m_device(device), m_address(parse_device(device)), m_timing(timing) {
    if (!m_address) {
        // Connecting to 0.0.0.0 would silently reach this machine instead.
        kivo::libcommon::error("[gps] GPS device '{}' is not an IPv4 address[:port]", device);
    }
    // If eventfd fails, this stays negative and wait_for polls just the socket, noticing an
    // interrupt by the flag once poll returns.
    m_interrupt_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcpDriver::~TcpDriver() {
    // The reader polls m_interrupt_fd, so it has to be joined before that descriptor is closed.
    cleanup();
    if (m_interrupt_fd >= 0) {
        ::close(m_interrupt_fd);
    }
    std::lock_guard guard(m_callback_mutex);
    m_callback = nullptr;
}

std::optional<sockaddr_in> TcpDriver::parse_device(const std::string& device) {
    std::string host = device;
    std::uint16_t port = kDefaultPort;
    if (const auto colon = device.find(':'); colon != std::string::npos) {
        host = device.substr(0, colon);
        const char* first = device.data() + colon + 1;
        const char* last = device.data() + device.size();
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(first, last, value);
        // The whole rest of the string has to be a port from 1 to 65535. "80x" stops before its
        // end, "70000" is too large and a bare colon has no digits, so all three give nullopt.
        if (ec != std::errc{} || end != last || first == last || value == 0 || value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(value);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // inet_pton takes just dotted numeric addresses, so a host name is refused and no lookup is
    // made.
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

bool TcpDriver::connect_with_timeout(std::chrono::seconds timeout) {
    if (!m_address) {
        return false;
    }
    return connect_with_timeout(reinterpret_cast<const sockaddr*>(&*m_address), sizeof(*m_address),
                                timeout);
}

bool TcpDriver::connect_with_timeout(const sockaddr* address, socklen_t length,
                                     std::chrono::milliseconds timeout) {
    // Ends an earlier connection first, because m_fd and m_reader hold one connection at a time.
    cleanup();
    if (m_interrupted.load()) {
        return false;
    }
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard guard(m_fd_mutex);
        m_fd = fd;
    }
    bool ok = ::connect(fd, address, length) == 0;
    // A connect still in progress is not a failure. The socket becomes writable when the attempt
    // ends either way, so SO_ERROR has to be read to tell success from refusal.
    if (!ok && (errno == EINPROGRESS || errno == EAGAIN)) {
        if (wait_for(POLLOUT, timeout) == WaitResult::Ready) {
            int pending = 0;
            socklen_t size = sizeof(pending);
            ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &pending, &size) == 0 && pending == 0;
        } else {
            ::shutdown(fd, SHUT_RDWR);
        }
    }
    if (ok) {
        // Back to blocking mode, since the send and receive timeouts have no effect on a
        // non-blocking socket.
        const int flags = ::fcntl(fd, F_GETFL);
        ok =
            flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSocketTimeout, sizeof(kSocketTimeout)) ==
                0 &&
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kSocketTimeout, sizeof(kSocketTimeout)) == 0;
    }
    if (!ok) {
        cleanup();
        return false;
    }
    // Set before the thread starts, because reader_loop runs only while this is true and could
    // otherwise exit at once.
    m_connected.store(true);
    m_reader = std::jthread([this] { reader_loop(); });
    return true;
}

TcpDriver::WaitResult TcpDriver::wait_for(short events, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (m_interrupted.load()) {
            return WaitResult::Interrupted;
        }
        // Rounded up so that a remainder of 0.4 ms polls for 1 ms rather than spinning with 0. The
        // clamp below matters too: poll takes a negative timeout as no limit.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::array<pollfd, 2> fds{{{m_fd, events, 0}, {m_interrupt_fd, POLLIN, 0}}};
        const nfds_t count = m_interrupt_fd >= 0 ? 2 : 1;
        const int rc =
            ::poll(fds.data(), count, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
        // Checked before the socket, so an interrupt wins over data that is ready at the same
        // moment.
        if (count == 2 && fds[1].revents != 0) {
            return WaitResult::Interrupted;
        }
        if (rc == 0) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return WaitResult::TimedOut;
            }
            continue;
        }
        // Errors and hang-ups count as ready: the following call reports them.
        return WaitResult::Ready;
    }
}

void TcpDriver::reader_loop() {
    std::array<unsigned char, kReadSize> buffer{};
    std::chrono::milliseconds idle{0};
    while (m_connected.load()) {
        const WaitResult waited = wait_for(POLLIN, m_timing.idle_wait);
        if (waited == WaitResult::TimedOut) {
            // Only successive silent waits count: a link with pauses now and then stays up.
            idle += m_timing.idle_wait;
            // With an idle_wait of 1000 ms and an idle_limit of 3000 ms, the third silent wait
            // reaches the limit but the fourth passes it and closes.
            if (idle > m_timing.idle_limit) {
                kivo::libcommon::warn("[gps] no data from {} for {} ms, closing", m_device,
                                      idle.count());
                break;
            }
            continue;
        }
        if (waited != WaitResult::Ready) {
            break;
        }
        const ssize_t n = ::recv(m_fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero means the peer closed the connection.
        if (n <= 0) {
            break;
        }
        idle = std::chrono::milliseconds{0};
        deliver(buffer.data(), static_cast<unsigned>(n));
    }
    // The owner closes the descriptor after joining this thread.
    m_connected.store(false);
}

void TcpDriver::deliver(unsigned char* data, unsigned len) {
    // The lock is held during the callback, so register_data_callback on another thread returns
    // only after a running delivery has ended.
    std::lock_guard guard(m_callback_mutex);
    if (m_callback) {
        m_callback(data, len);
    }
}

// Returns false if the reader had already stopped by itself, but the thread is still joined and
// the socket closed.
bool TcpDriver::disconnect() {
    const bool was_connected = m_connected.load();
    cleanup();
    return was_connected;
}

// Can be called repeatedly. It joins the reader, so it must not be called from the data callback,
// which runs on that thread. The socket is shut down first and closed after the join, so the
// reader never uses a descriptor number that has been given to something else.
bool TcpDriver::cleanup() {
    m_connected.store(false);
    if (m_reader.joinable()) {
        {
            // Wakes the reader's wait at once.
            std::lock_guard guard(m_fd_mutex);
            if (m_fd >= 0) {
                ::shutdown(m_fd, SHUT_RDWR);
            }
        }
        m_reader.join();
    }
    close_socket();
    return true;
}

void TcpDriver::close_socket() {
    std::lock_guard guard(m_fd_mutex);
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool TcpDriver::send_to_device(const unsigned char* data, unsigned len) {
    // Keeps close_socket from closing the descriptor during the send. MSG_NOSIGNAL turns a lost
    // peer into an error return instead of a SIGPIPE.
    std::lock_guard guard(m_fd_mutex);
    return m_fd >= 0 && ::send(m_fd, data, len, MSG_NOSIGNAL) > 0;
}

void TcpDriver::register_data_callback(DataCallback callback) {
    std::lock_guard guard(m_callback_mutex);
    m_callback = std::move(callback);
}

// Lasting: nothing here clears the flag or reads the eventfd, so later waits end at once and later
// connects fail.
void TcpDriver::interrupt() {
    m_interrupted.store(true);
    if (m_interrupt_fd >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(m_interrupt_fd, &one, sizeof(one));
    }
}

}  // namespace kivo::positioning
