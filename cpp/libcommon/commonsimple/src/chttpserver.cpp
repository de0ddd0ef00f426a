// Life cycle, listener and handler threads of the embedded HTTP server.
#include "libcommon/chttpserver.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <variant>

#include "fd_wait.h"
#include "http_answer.h"
#include "http_connection.h"
#include "libcommon/console_logger.h"
#include "libcommon/net_address.h"
#include "libcommon/util_thread.h"

namespace {

using std::chrono::milliseconds;

// Connections that wait in the kernel cost the process nothing, while a short backlog that a flood
// of connections fills would drop a legitimate client's handshake, which it retries only a
// second later.
constexpr int kListenBacklog = SOMAXCONN;
static_assert(kListenBacklog >= static_cast<int>(chttpserver::kPendingRoom));
constexpr int kRequestsPerConnection = 2;

}  // namespace

// The queue carries the complete heads the accept thread hands over and the requests for a file's
// next piece, at most one for each answer being written.
chttpserver::chttpserver(const kivo::libcommon::StopSignal& outer)
    : m_accept_queue(true, kAcceptQueueRoom + kWritingRoom), m_stop(&outer) {}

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
    m_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake_fd < 0) {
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
    if (m_accept_thread.joinable()) {
        m_accept_thread.join();
    }
    for (auto& handler : m_handlers) {
        handler.join();
    }
    m_handlers.clear();
    // The accept thread closed the connections it held as it ended.
    drain_queue();
    {
        const std::lock_guard lock(m_returned_mutex);
        m_returned.clear();
    }
    if (m_wake_fd >= 0) {
        ::close(m_wake_fd);
        m_wake_fd = -1;
    }
    m_thread_count = 0;
    return 0;
}

void chttpserver::drain_queue() {
    // Each connection closes with its message.
    while (m_accept_queue.pop_for(std::chrono::nanoseconds{0})) {
    }
    m_queued_heads.store(0);
}

int chttpserver::open_listener() {
    const char* prefix = m_config.log_prefix;
    const int family = m_config.listen_address.ss_family;
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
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

void chttpserver::client_handler_thread() {
    using libcommon_impl::cfifomsg_http_client;
    using libcommon_impl::ReadPiece;
    using libcommon_impl::ServeConnection;
    util::util_thread_set_name("client_handler_thread");
    while (m_running.load(std::memory_order_acquire) && !m_stop.requested()) {
        auto message = m_accept_queue.pop_for(m_timing.queue_wait, &m_stop);
        if (!message) {
            continue;
        }
        // The accept thread queues nothing else.
        auto& work = static_cast<cfifomsg_http_client&>(*message).work;
        if (auto* piece = std::get_if<ReadPiece>(&work)) {
            piece->body->read_piece();
            piece->body->reading().store(false, std::memory_order_release);
            wake_accept_thread();
            continue;
        }
        m_queued_heads.fetch_sub(1);
        // The queue has room again for a complete head that waits with the accept thread.
        wake_accept_thread();
        serve_request(std::move(std::get<ServeConnection>(work).connection));
    }
    kivo::libcommon::debug("{}Client handler thread terminated", m_config.log_prefix);
}

void chttpserver::serve_request(Connection connection) {
    connection->phase = libcommon_impl::ConnectionPhase::handling;
    const libcommon_impl::ScanResult& scan = connection->scan;
    std::string text(connection->received().substr(scan.start, scan.header_end - scan.start));
    connection->consume(scan.consumed);
    ++connection->answered;
    const bool last = connection->answered >= kRequestsPerConnection;
    auto answer = std::make_unique<Answer>();
    {
        const libcommon_impl::AnswerBuilder builder(connection->socket(), *answer);
        answer_request(*answer, connection->socket(), connection->peer(), text.data(), last);
    }
    connection->answer.emplace(std::move(answer));
    give_back(std::move(connection));
}

void chttpserver::give_back(Connection connection) {
    {
        const std::lock_guard lock(m_returned_mutex);
        if (m_stop.requested()) {
            return;  // closed here: the accept thread may have taken its last ones already
        }
        m_returned.push_back(std::move(connection));
    }
    wake_accept_thread();
}

void chttpserver::wake_accept_thread() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(m_wake_fd, &one, sizeof one);
}

void chttpserver::answer_request(Answer& answer, int socket, const sockaddr_storage& peer,
                                 char* text, bool last_request) {
    HTTP_REQUEST_TYPE method = HTTP_REQUEST_TYPE::OTHER;
    const char* path = nullptr;
    char* query = nullptr;
    char* headers = nullptr;
    if (http_parse_request(text, method, &path, &query, &headers) != 0 ||
        method != HTTP_REQUEST_TYPE::GET) {
        http_400_bad_request(answer);
        return;
    }
    const bool keep_alive = libcommon_impl::wants_keep_alive(headers);
    std::string host;
    auto host_value = libcommon_impl::find_header(headers, "Host");
    // An absolute target names its host itself, and a Host field beside it is ignored.
    if (const auto target = libcommon_impl::read_target(path);
        target.form == libcommon_impl::RequestTarget::Form::absolute) {
        host_value = target.authority;
        path = target.path.data();
    }
    if (host_value) {
        host.assign(*host_value);
    }
    if (http_internal_query(answer, socket, peer, path, query, headers,
                            host_value ? host.data() : nullptr, m_config) != 0) {
        // Only the server's own file answers keep a connection, whatever the owner's did.
        answer.keep_alive = false;
        return;
    }
    // The last request a connection may carry says so in its reply.
    handle_file(answer, path, keep_alive && !last_request);
}

int http_internal_query(libcommon_impl::Answer& answer, int socket, const sockaddr_storage& peer,
                        const char* path, const char* query, char* headers, char* host,
                        const __httpdConfig& config) {
    char buffer[libcommon_impl::kQueryBufferBytes];
    const char* variables[libcommon_impl::kMaxVariables + 1] = {};
    int count = 0;
    if (query != nullptr) {
        count = libcommon_impl::http_query_variables(query, buffer, variables);
        if (count < 0) {
            http_400_bad_request(answer);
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
        http_200_echo(answer, path);
        return -1;
    }
    return 0;
}
