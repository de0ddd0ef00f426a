#pragma once

// The StatsD client's queue and sender.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/circular_buffer.hpp>
#include <boost/container/flat_set.hpp>

namespace libcommon_impl {

using StatsDTags = boost::container::flat_set<std::string>;

// Queues StatsD metric lines in a bounded ring and sends them in batches as UDP datagrams.
class StatsDImpl {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Largest datagram payload: the lines joined by line feeds, no framing.
    static constexpr std::size_t kMaxDatagram = 1399;

    struct Settings {
        std::string prefix;
        // Numeric IPv4 or IPv6 address of the collector; an unusable one leaves the socket
        // closed and every flushed line is dropped.
        std::string host;
        std::uint16_t port = 8125;
        std::chrono::seconds flush_interval{10};
        std::size_t capacity = 64;  // lines; a full ring drops its oldest line
        StatsDTags default_tags;
        Clock clock;  // empty: std::chrono::steady_clock
    };

    explicit StatsDImpl(Settings settings);
    virtual ~StatsDImpl();
    StatsDImpl(const StatsDImpl&) = delete;
    StatsDImpl& operator=(const StatsDImpl&) = delete;

    void count(std::string_view name, std::int64_t value, const StatsDTags& tags);
    // "|#" and the sorted union of the default tags and these, or empty when there are none.
    std::string encode_tags(const StatsDTags& tags) const;
    // Queues one line and flushes when the ring is full or the flush interval has passed.
    void send_to_statsd(std::string line);

protected:
    void queue_metric(std::string_view name, std::int64_t value, std::string_view type,
                      const StatsDTags& tags);

private:
    // Sends every queued line; the caller holds m_mutex.
    void flush();
    void send_from_queue(const std::string& datagram);
    void open_socket(const std::string& host, std::uint16_t port);

    std::string m_prefix;
    std::chrono::seconds m_flush_interval;
    boost::asio::io_context m_io;
    boost::asio::ip::udp::endpoint m_endpoint;
    boost::asio::ip::udp::socket m_socket;
    std::chrono::steady_clock::time_point m_last_flush;
    boost::circular_buffer<std::string> m_lines;
    StatsDTags m_default_tags;
    Clock m_clock;
    std::mutex m_mutex;
};

}  // namespace libcommon_impl
