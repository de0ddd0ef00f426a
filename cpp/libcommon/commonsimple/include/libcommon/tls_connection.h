// A TLS client connection that exchanges length-framed payloads with one server.

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>

namespace kivo::libcommon {

// What a TLS connection reports to its owner, on the connection's worker thread. The callee
// returns quickly and never terminates the connection from inside a callback.
class ITLSConnectionCallback {
public:
    virtual ~ITLSConnectionCallback() = default;
    virtual void on_tls_connect_success() = 0;
    virtual void on_tls_connect_failure() = 0;
    virtual void on_tls_data_received(std::string payload) = 0;
};

struct TLSConnectionSettings {
    // The CA bundle the server's chain must verify against; empty means the system bundle.
    std::string ca_file;
    // A server that does not finish the TCP connect and the handshake within this is given up.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(30);
};

// A TLS client connection to one server address that exchanges frames of a 2-byte big-endian
// length and a payload. One object per connection attempt: it never retries by itself, it
// reports every failure once and waits to be terminated. Always owned through a shared_ptr;
// every asynchronous step holds one until its handler has run.
class TLSConnection : public std::enable_shared_from_this<TLSConnection> {
public:
    static constexpr std::size_t kMaxPayload = 65535;

    TLSConnection(ITLSConnectionCallback& callback, TLSConnectionSettings settings = {});
    ~TLSConnection();
    TLSConnection(const TLSConnection&) = delete;
    TLSConnection& operator=(const TLSConnection&) = delete;

    // `ip` is a literal address; the server's certificate must match `verify_host`, a host name
    // (also sent as the server name) or a literal address (matched against the certificate's
    // address entries). An empty `verify_host` means `ip`. Starts the worker thread. Once.
    void initialize(const std::string& ip, unsigned short port, const std::string& verify_host);
    void connect();
    // Payloads above kMaxPayload bytes, and empty ones, are refused: the peer could not read
    // them back as sent.
    void schedule_for_sending(std::string payload);
    // Ends the connection and waits for the worker thread; afterwards no callback comes. Not from
    // a callback. Safe without initialize and twice.
    void schedule_for_termination();

private:
    using Stream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    void on_connect();
    void on_connected(const boost::system::error_code& error);
    void on_handshake(const boost::system::error_code& error);
    void on_handshake_timeout(const boost::system::error_code& error);
    void on_read_header();
    void on_header_read(const boost::system::error_code& error, std::size_t bytes);
    void on_body_read(const boost::system::error_code& error, std::size_t bytes);
    void on_push_to_queue(std::string payload);
    void send_over_network();
    void on_send_over_network(const boost::system::error_code& error);
    void terminate();
    // Sets `terminating` and closes the socket: pending steps complete as aborted.
    void close_all();
    void report_failure();

    ITLSConnectionCallback& m_callback;
    const TLSConnectionSettings m_settings;
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::ssl::context m_tls;
    Stream m_stream;
    boost::asio::steady_timer m_handshake_timer;
    boost::asio::ip::tcp::endpoint m_server;
    std::jthread m_worker;
    std::array<std::uint8_t, 65536> m_receive_buffer{};
    std::deque<std::string> m_send_queue;
    std::string m_address;
    std::uint16_t m_port = 0;
    bool m_terminating = false;
    bool m_established = false;
};

}  // namespace kivo::libcommon
