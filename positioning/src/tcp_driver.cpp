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
constexpr std::size_t kReadSize = 256;
constexpr timeval kSocketTimeout{2, 0};
}  // namespace

TcpDriver::TcpDriver(const std::string& device) : TcpDriver(device, Timing{}) {}

TcpDriver::TcpDriver(const std::string& device, Timing timing)
    : device_(device), address_(parse_device(device)), timing_(timing) {
    if (!address_) {
        // Connecting to 0.0.0.0 would silently reach this machine instead.
        kivo::libcommon::error("[gps] GPS device '{}' is not an IPv4 address[:port]", device);
    }
    interrupt_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

TcpDriver::~TcpDriver() {
    cleanup();
    if (interrupt_fd_ >= 0) {
        ::close(interrupt_fd_);
    }
    std::lock_guard guard(callback_mutex_);
    callback_ = nullptr;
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
        if (ec != std::errc{} || end != last || first == last || value == 0 || value > 65535) {
            return std::nullopt;
        }
        port = static_cast<std::uint16_t>(value);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        return std::nullopt;
    }
    return address;
}

bool TcpDriver::connect_with_timeout(std::chrono::seconds timeout) {
    if (!address_) {
        return false;
    }
    return connect_with_timeout(reinterpret_cast<const sockaddr*>(&*address_), sizeof(*address_),
                                timeout);
}

bool TcpDriver::connect_with_timeout(const sockaddr* address, socklen_t length,
                                     std::chrono::milliseconds timeout) {
    cleanup();
    if (interrupted_.load()) {
        return false;
    }
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return false;
    }
    {
        std::lock_guard guard(fd_mutex_);
        fd_ = fd;
    }
    bool ok = ::connect(fd, address, length) == 0;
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
    connected_.store(true);
    reader_ = std::thread([this] { reader_loop(); });
    return true;
}

TcpDriver::WaitResult TcpDriver::wait_for(short events, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (interrupted_.load()) {
            return WaitResult::Interrupted;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        std::array<pollfd, 2> fds{{{fd_, events, 0}, {interrupt_fd_, POLLIN, 0}}};
        const nfds_t count = interrupt_fd_ >= 0 ? 2 : 1;
        const int rc =
            ::poll(fds.data(), count, static_cast<int>(std::max<long long>(left.count(), 0)));
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return WaitResult::Failed;
        }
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
    while (connected_.load()) {
        const WaitResult waited = wait_for(POLLIN, timing_.idle_wait);
        if (waited == WaitResult::TimedOut) {
            // Only successive silent waits count: a link with pauses now and then stays up.
            idle += timing_.idle_wait;
            if (idle > timing_.idle_limit) {
                kivo::libcommon::warn("[gps] no data from {} for {} ms, closing", device_,
                                      idle.count());
                break;
            }
            continue;
        }
        if (waited != WaitResult::Ready) {
            break;
        }
        const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        idle = std::chrono::milliseconds{0};
        deliver(buffer.data(), static_cast<unsigned>(n));
    }
    // The owner closes the descriptor after joining this thread.
    connected_.store(false);
}

void TcpDriver::deliver(unsigned char* data, unsigned len) {
    std::lock_guard guard(callback_mutex_);
    if (callback_) {
        callback_(data, len);
    }
}

bool TcpDriver::disconnect() {
    const bool was_connected = connected_.load();
    cleanup();
    return was_connected;
}

bool TcpDriver::cleanup() {
    connected_.store(false);
    if (reader_.joinable()) {
        {
            // Wakes the reader's wait at once.
            std::lock_guard guard(fd_mutex_);
            if (fd_ >= 0) {
                ::shutdown(fd_, SHUT_RDWR);
            }
        }
        reader_.join();
    }
    close_socket();
    return true;
}

void TcpDriver::close_socket() {
    std::lock_guard guard(fd_mutex_);
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool TcpDriver::send_to_device(const unsigned char* data, unsigned len) {
    std::lock_guard guard(fd_mutex_);
    return fd_ >= 0 && ::send(fd_, data, len, MSG_NOSIGNAL) > 0;
}

void TcpDriver::register_data_callback(DataCallback callback) {
    std::lock_guard guard(callback_mutex_);
    callback_ = std::move(callback);
}

void TcpDriver::interrupt() {
    interrupted_.store(true);
    if (interrupt_fd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(interrupt_fd_, &one, sizeof(one));
    }
}

}  // namespace kivo::positioning
