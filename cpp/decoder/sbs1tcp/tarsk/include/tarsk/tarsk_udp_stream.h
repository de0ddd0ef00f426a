// The feed's UDP data path to the port the endpoint announced, and its replies.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kivo::tarsk {

// Receives the datagrams the feed endpoint sends back on the data stream, on the stream's
// thread; it only hands them on.
class IUdpDatagramListener {
public:
    virtual void on_udp_data_received(std::string datagram) = 0;

protected:
    ~IUdpDatagramListener() = default;
};

// The feed's data path: sends datagrams in order to the port the endpoint announced and passes
// the datagrams that come back from exactly that address and port to the listener. Every start
// gets a fresh loop, socket and thread; the calls come from the control endpoint's thread.
class TarskEndpointUDPStream {
public:
    explicit TarskEndpointUDPStream(IUdpDatagramListener& endpoint);
    ~TarskEndpointUDPStream();
    TarskEndpointUDPStream(const TarskEndpointUDPStream&) = delete;
    TarskEndpointUDPStream& operator=(const TarskEndpointUDPStream&) = delete;

    // `address` is a literal IPv4 or IPv6 address.
    void run(const std::string& address, unsigned short port);
    void send(std::string datagram);
    bool is_running() const { return m_running.load(); }
    // Safe without run and twice.
    void terminate();

private:
    using WorkGuard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

    void resolve();
    void receive_data();
    void on_receive_data(const boost::system::error_code& error, std::size_t bytes);
    void push_to_queue(std::string datagram);
    void push_to_network();
    void on_push_to_network(const boost::system::error_code& error);

    IUdpDatagramListener& m_endpoint;
    std::unique_ptr<boost::asio::io_context> m_io;
    std::optional<WorkGuard> m_work;
    std::jthread m_worker;
    std::atomic<bool> m_running{false};
    boost::asio::ip::udp::endpoint m_remote;
    boost::asio::ip::udp::endpoint m_source;
    std::unique_ptr<boost::asio::ip::udp::socket> m_socket;
    // As large as a UDP payload can be, so no command arrives cut.
    std::array<char, 65536> m_receive_buffer{};
    std::deque<std::string> m_send_queue;
    std::string m_address;
    std::uint16_t m_port = 0;
};

}  // namespace kivo::tarsk
