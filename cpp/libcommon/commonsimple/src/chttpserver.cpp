// Life cycle, accept thread and handler threads of the embedded HTTP server.
#include "libcommon/chttpserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "fd_wait.h"
#include "libcommon/console_logger.h"
#include "libcommon/net_address.h"
#include "libcommon/util_thread.h"

namespace {

using std::chrono::milliseconds;

// As many as may wait in the accept queue, so a burst of connections finds room in the kernel
// too instead of retrying its handshake.
constexpr int kListenBacklog = static_cast<int>(chttpserver::kAcceptQueueRoom);
constexpr int kRequestsPerConnection = 2;

void close_connection(int socket) {
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

void set_socket_timeouts(int socket, milliseconds timeout) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

chttpserver::chttpserver(const kivo::libcommon::StopSignal& outer)
    : m_accept_queue(true, kAcceptQueueRoom), m_stop(&outer) {}

chttpserver::~chttpserver() {
    stop();
}

int chttpserver::init(const __httpdConfig& config) {
    m_config = config;
    if (m_config.log_prefix == nullptr) {
        m_config.log_prefix = "";
    }
    return 0;
}

int chttpserver::start(int handlers) {
    if (m_thread_count != 0 || m_accept_thread.joinable()) {
        errno = EALREADY;
        return -1;
    }
    const int family = m_config.listen_address.ss_family;
    if (family != AF_INET && family != AF_INET6) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    m_stop.reset();
    m_thread_count = handlers;
    m_running.store(true, std::memory_order_release);
    try {
        m_accept_thread = std::jthread(&chttpserver::server_master_thread, this);
        for (int i = 0; i < handlers; ++i) {
            m_handlers.emplace_back(&chttpserver::client_handler_thread, this);
        }
    } catch (const std::system_error& e) {
        // The threads that did start are ended again; the caller sees the usual -1.
        stop();
        errno = e.code().value();
        return -1;
    }
    return handlers;
}

int chttpserver::stop() {
    if (m_thread_count == 0 && !m_accept_thread.joinable() && m_handlers.empty()) {
        return -1;
    }
    m_running.store(false, std::memory_order_release);
    m_stop.request();
    // A client that reads slowly or not at all would otherwise keep its handler in a send.
    shut_down_held_sockets();
    if (m_accept_thread.joinable()) {
        m_accept_thread.join();
    }
    for (auto& handler : m_handlers) {
        handler.join();
    }
    m_handlers.clear();
    drain_queue();
    m_thread_count = 0;
    return 0;
}

bool chttpserver::hold_socket(int socket) {
    const std::lock_guard lock(m_held_mutex);
    if (m_stop.requested()) {
        return false;
    }
    m_held_sockets.push_back(socket);
    return true;
}

void chttpserver::release_socket(int socket) {
    // Before the close, so that stop() never shuts down a descriptor number reused elsewhere.
    const std::lock_guard lock(m_held_mutex);
    std::erase(m_held_sockets, socket);
}

void chttpserver::shut_down_held_sockets() {
    const std::lock_guard lock(m_held_mutex);
    for (const int socket : m_held_sockets) {
        ::shutdown(socket, SHUT_RDWR);
    }
}

void chttpserver::drain_queue() {
    while (auto message = m_accept_queue.pop_for(std::chrono::nanoseconds{0})) {
        if (const auto* client = dynamic_cast<const cfifomsg_http_client*>(message.get())) {
            close_connection(client->socket());
        }
    }
}

int chttpserver::open_listener() {
    const char* prefix = m_config.log_prefix;
    const int family = m_config.listen_address.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) {
        if (!m_config.quiet) {
            std::fprintf(stderr, "%s[e]socket function failed, errno: %d\n", prefix, errno);
        }
        return -1;
    }
    if (family == AF_INET6) {
        const int off = 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);

    for (milliseconds wait = m_timing.bind_first_wait;; wait += m_timing.bind_wait_step) {
        const auto* address = reinterpret_cast<const sockaddr*>(&m_config.listen_address);
        if (::bind(fd, address, util::address_length(family)) == 0) {
            break;
        }
        const int error = errno;
        if (wait >= m_timing.bind_give_up_wait) {
            std::fprintf(stderr, "%s[e]bind function failed, errno: %d\n", prefix, error);
            m_running.store(false, std::memory_order_release);
            ::close(fd);
            return -1;
        }
        std::fprintf(stderr, "%s[w]bind function failed, errno: %d, waiting %d seconds\n", prefix,
                     error, static_cast<int>(wait.count() / 1000));
        // A stop ends the wait at once.
        if (libcommon_impl::wait_fd(-1, 0, wait, &m_stop) != 0 || m_stop.requested()) {
            ::close(fd);
            return -1;
        }
    }
    if (::listen(fd, kListenBacklog) != 0) {
        if (!m_config.quiet) {
            std::fprintf(stderr, "%s[e]listen function failed, errno: %d\n", prefix, errno);
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

void chttpserver::server_master_thread() {
    util::util_thread_set_name("server_master_thread");
    const char* prefix = m_config.log_prefix;
    const int listener = open_listener();
    if (listener < 0) {
        return;
    }
    sockaddr_storage bound{};
    socklen_t bound_length = sizeof bound;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_length) == 0) {
        m_listening_port.store(util::get_printable_port_from_socket(&bound));
    }
    kivo::libcommon::info("{}Server started, listening on {}:{}", prefix,
                          util::get_printable_address_from_socket(&m_config.listen_address),
                          m_listening_port.load());
    while (m_running.load(std::memory_order_acquire)) {
        const int ready = libcommon_impl::wait_fd(listener, POLLIN, m_timing.accept_tick, &m_stop);
        if (!m_running.load(std::memory_order_acquire) || m_stop.requested()) {
            break;
        }
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (!m_config.quiet) {
                std::fprintf(stderr, "%s[e]poll function failed, errno: %d\n", prefix, errno);
            }
            break;
        }
        if (ready == 0) {
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peer_length = sizeof peer;
        const int client =
            ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC);
        if (client < 0) {
            if (!m_config.quiet) {
                std::fprintf(stderr, "%s[e]accept function failed, errno: %d\n", prefix, errno);
            }
            continue;
        }
        if (!m_config.quiet) {
            kivo::libcommon::info("{}new connection accepted from {}:{}", prefix,
                                  util::get_printable_address_from_socket(&peer),
                                  util::get_printable_port_from_socket(&peer));
        }
        // Beyond the queue's room a connection is closed at once.
        if (!m_accept_queue.push(std::make_unique<cfifomsg_http_client>(client, peer))) {
            close_connection(client);
        }
    }
    kivo::libcommon::info("{}Server thread terminated", prefix);
    m_listening_port.store(0);
    ::close(listener);
}

void chttpserver::client_handler_thread() {
    util::util_thread_set_name("client_handler_thread");
    while (m_running.load(std::memory_order_acquire) && !m_stop.requested()) {
        auto message = m_accept_queue.pop_for(m_timing.queue_wait, &m_stop);
        if (!message) {
            continue;
        }
        const auto* client = dynamic_cast<const cfifomsg_http_client*>(message.get());
        if (client == nullptr) {
            continue;
        }
        if (hold_socket(client->socket())) {
            serve_connection(client->socket(), client->peer());
            release_socket(client->socket());
        }
        close_connection(client->socket());
    }
    kivo::libcommon::debug("{}Client handler thread terminated", m_config.log_prefix);
}

void chttpserver::serve_connection(int socket, const sockaddr_storage& peer) {
    using libcommon_impl::kMaxRequestBytes;
    using libcommon_impl::RequestScan;
    set_socket_timeouts(socket, m_timing.socket_timeout);
    // Room for one request and its terminator; bytes after a request's empty line stay for the
    // next one.
    char buffer[kMaxRequestBytes + 16];
    std::size_t held = 0;
    for (int request = 0; request < kRequestsPerConnection; ++request) {
        // One deadline for the whole request: a fresh wait per receive would let a client that
        // sends a byte now and then hold the handler for hours.
        const auto deadline = std::chrono::steady_clock::now() + m_timing.request_deadline;
        libcommon_impl::ScanResult scan = libcommon_impl::scan_request({buffer, held});
        while (scan.state == RequestScan::incomplete) {
            if (held >= kMaxRequestBytes) {
                return;
            }
            const milliseconds left = libcommon_impl::time_left(deadline);
            if (left.count() == 0) {
                return;
            }
            const milliseconds wait = std::min(m_timing.socket_timeout, left);
            // Once a kept-alive connection has had its reply, it may not keep its handler from
            // the connections that wait for one.
            const bool idle = request > 0 && held == 0;
            const int ready = idle ? wait_for_next_request(socket, wait)
                                   : libcommon_impl::wait_fd(socket, POLLIN, wait, &m_stop);
            if (ready <= 0) {
                return;
            }
            const ssize_t got = ::recv(socket, buffer + held, kMaxRequestBytes - held, 0);
            if (got <= 0) {
                return;
            }
            held += static_cast<std::size_t>(got);
            scan = libcommon_impl::scan_request({buffer, held});
        }
        if (scan.state == RequestScan::not_implemented) {
            http_501_not_implemented(socket);
            return;
        }
        if (scan.state == RequestScan::refused) {
            return;
        }

        std::string text(buffer, scan.header_end);
        const bool last = request + 1 == kRequestsPerConnection;
        if (answer_request(socket, peer, text.data(), last) == 0) {
            return;
        }
        held -= scan.consumed;
        std::memmove(buffer, buffer + scan.consumed, held);
    }
}

int chttpserver::wait_for_next_request(int socket, milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (!m_accept_queue.empty()) {
            return 0;
        }
        const milliseconds left = libcommon_impl::time_left(deadline);
        if (left.count() == 0) {
            return 0;
        }
        const int ready = libcommon_impl::wait_fd(
            socket, POLLIN, std::min(m_timing.keep_alive_check, left), &m_stop);
        if (ready != 0) {
            return ready;
        }
    }
}

int chttpserver::answer_request(int socket, const sockaddr_storage& peer, char* text,
                                bool last_request) {
    HTTP_REQUEST_TYPE method = HTTP_REQUEST_TYPE::OTHER;
    const char* path = nullptr;
    char* query = nullptr;
    char* headers = nullptr;
    if (http_parse_request(text, method, &path, &query, &headers) != 0 ||
        method != HTTP_REQUEST_TYPE::GET) {
        http_400_bad_request(socket);
        return 0;
    }
    const bool keep_alive = libcommon_impl::wants_keep_alive(headers);
    std::string host;
    const auto host_value = libcommon_impl::find_header(headers, "Host");
    if (host_value) {
        host.assign(*host_value);
    }
    if (http_internal_query(socket, peer, path, query, headers, host_value ? host.data() : nullptr,
                            m_config) != 0) {
        return 0;
    }
    // The last request a connection may carry says so in its reply.
    const bool keep = keep_alive && !last_request;
    return handle_file(socket, path, query, keep ? 1 : 0) == 0 && keep ? 1 : 0;
}

int http_internal_query(int socket, const sockaddr_storage& peer, const char* path,
                        const char* query, char* headers, char* host, const __httpdConfig& config) {
    char buffer[libcommon_impl::kQueryBufferBytes];
    const char* variables[libcommon_impl::kMaxVariables + 1] = {};
    int count = 0;
    if (query != nullptr) {
        count = libcommon_impl::http_query_variables(query, buffer, variables);
        if (count < 0) {
            http_400_bad_request(socket);
            return -1;
        }
    }
    // The owner sees every request first, so its access rules cover the server's own answers.
    if (config.request_callback) {
        const int answered =
            config.request_callback(socket, peer, path, variables, count, headers, host);
        if (answered != 0) {
            return answered;
        }
    }
    if (std::strcmp(path, "/json2") == 0) {
        http_200_echo(socket, path);
        return -1;
    }
    return 0;
}
