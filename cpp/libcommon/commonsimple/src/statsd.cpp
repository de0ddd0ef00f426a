// The StatsD client: metric lines, their tags, the bounded queue and batched UDP sends.

#include <libcommon/impl/statsd_impl.h>

#include <sys/socket.h>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

#include <libcommon/console_logger.h>

namespace libcommon_impl {
namespace {
// Formats metrics as text lines, queues them and sends them in newline-separated UDP datagrams.
// count passes through queue_metric, which adds prefix and tags, to send_to_statsd, which queues
// the line under m_mutex and flushes when the queue is full or the interval has passed. No timer
// runs, so queued lines wait for a later metric or for the destructor. Socket and send errors are
// logged and not returned to the caller.
std::chrono::steady_clock::time_point steady_now() {
    return std::chrono::steady_clock::now();
}
}  // namespace

StatsDImpl::StatsDImpl(Settings settings)
    : m_prefix(std::move(settings.prefix)),
      m_flush_interval(settings.flush_interval),
      m_socket(m_io),
      m_lines(settings.capacity),
      m_default_tags(std::move(settings.default_tags)),
      m_clock(settings.clock ? std::move(settings.clock) : Clock(steady_now)) {
    m_last_flush = m_clock();
    open_socket(settings.host, settings.port);
}

// Sends what is still queued; flush expects m_mutex to be held, here as in send_to_statsd.
StatsDImpl::~StatsDImpl() {
    std::lock_guard lock(m_mutex);
    flush();
    boost::system::error_code ignored;
    m_socket.close(ignored);
}

// Takes a literal address, as make_address does no name lookup. On failure the socket stays closed
// and later batches are discarded in send_from_queue.
void StatsDImpl::open_socket(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    if (ec) {
        kivo::libcommon::error("StatsD collector address '{}' is not usable: {}", host,
                               ec.message());
        return;
    }
    m_endpoint = boost::asio::ip::udp::endpoint(address, port);
    // Made by hand so the descriptor is close-on-exec from the start.
    const int fd = ::socket(m_endpoint.protocol().family(), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        kivo::libcommon::error("StatsD socket error: {}",
                               std::error_code(errno, std::generic_category()).message());
        return;
    }
    m_socket.assign(m_endpoint.protocol(), fd, ec);
    if (ec) {
        kivo::libcommon::error("StatsD socket error: {}", ec.message());
    }
}

void StatsDImpl::count(std::string_view name, std::int64_t value, const StatsDTags& tags) {
    queue_metric(name, value, "c", tags);
}

void StatsDImpl::queue_metric(std::string_view name, std::int64_t value, std::string_view type,
                              const StatsDTags& tags) {
    // With prefix "app" and no tags, count("hits", 3) yields "app.hits:3|c".
    send_to_statsd(fmt::format("{}.{}:{}|{}{}", m_prefix, name, value, type, encode_tags(tags)));
}

std::string StatsDImpl::encode_tags(const StatsDTags& tags) const {
    // Works on a copy, so the tags of one call do not stick to the next.
    StatsDTags all = m_default_tags;
    all.insert(tags.begin(), tags.end());
    if (all.empty()) {
        return {};
    }
    return fmt::format("|#{}", fmt::join(all, ","));
}

void StatsDImpl::send_to_statsd(std::string line) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back(std::move(line));
    const auto now = m_clock();
    if (m_lines.full() || now - m_last_flush > m_flush_interval) {
        flush();
        m_last_flush = now;
    }
}

void StatsDImpl::flush() {
    std::string datagram;
    datagram.reserve(kMaxDatagram + 1);
    while (!m_lines.empty()) {
        const std::string& line = m_lines.front();
        if (line.size() + 1 > kMaxDatagram) {
            // Fits in no datagram; dropping it keeps the ring draining.
            kivo::libcommon::warn("StatsD line of {} bytes dropped", line.size());
            m_lines.pop_front();
            continue;
        }
        // Counts a separator even for an empty datagram. The check above has removed lines that
        // would fail this test with an empty datagram, so the retry after clear() succeeds and the
        // loop ends. With a limit of 20, 12 bytes queued and a line of 8 make 21: the 12 are sent,
        // and the line then counts as 9.
        if (datagram.size() + 1 + line.size() > kMaxDatagram) {
            send_from_queue(datagram);
            datagram.clear();
            continue;
        }
        if (!datagram.empty()) {
            datagram += '\n';
        }
        datagram += line;
        // Popped only after the append, because line refers to the front element.
        m_lines.pop_front();
    }
    if (!datagram.empty()) {
        send_from_queue(datagram);
    }
}

void StatsDImpl::send_from_queue(const std::string& datagram) {
    if (!m_socket.is_open()) {
        return;
    }
    for (;;) {
        boost::system::error_code ec;
        m_socket.send_to(boost::asio::buffer(datagram), m_endpoint, 0, ec);
        // A full send buffer is waited out and the same datagram tried again. This blocks the
        // caller, which holds m_mutex; if the wait itself fails, its error is logged below and the
        // datagram is given up.
        if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) {
            m_socket.wait(boost::asio::ip::udp::socket::wait_write, ec);
            if (!ec) {
                continue;
            }
        }
        if (ec) {
            kivo::libcommon::error("StatsD send error: {}", ec.message());
        }
        return;
    }
}

}  // namespace libcommon_impl
