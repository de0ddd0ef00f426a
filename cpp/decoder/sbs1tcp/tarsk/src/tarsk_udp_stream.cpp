// Resolves, opens and runs the UDP data stream on a fresh loop per start.

#include "tarsk/tarsk_udp_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/core.h>
#include <libcommon/util_thread.h>
#include <boost/asio/post.hpp>

namespace kivo::tarsk {

TarskEndpointUDPStream::TarskEndpointUDPStream(IUdpDatagramListener& endpoint)
    : m_endpoint(endpoint) {}

TarskEndpointUDPStream::~TarskEndpointUDPStream() {
    terminate();
}

void TarskEndpointUDPStream::run(const std::string& address, unsigned short port) {
    if (address == m_address && port == m_port && m_running.load()) {
        fmt::print("[i]PacketPusherUdp::run(): Reusing the same endpoint with Ip: {} port: {}\n",
                   address, port);
        return;
    }
    terminate();
    m_address = address;
    m_send_queue.clear();
    m_port = port;
    // The old loop goes with whatever was still posted to it.
    m_socket.reset();
    m_work.reset();
    m_io = std::make_unique<boost::asio::io_context>();
    m_work.emplace(boost::asio::make_work_guard(*m_io));
    m_socket = std::make_unique<boost::asio::ip::udp::socket>(*m_io);
    // Opened before the worker starts, so that the stream runs when this returns: a datagram
    // handed over right after the set-up goes out, not into the buffer.
    if (!m_address.empty() && m_port != 0) {
        resolve();
    } else {
        fmt::print(
            "[e]PacketPusherUdp::resolve(): Wrong configuration. Either host or port are not "
            "set\n");
    }
    m_worker = std::jthread([io = m_io.get()] {
        util::util_thread_set_name("tarsk-udp");
        io->run();
    });
}

void TarskEndpointUDPStream::resolve() {
    boost::system::error_code error;
    const auto address = boost::asio::ip::make_address(m_address, error);
    if (error) {
        fmt::print("[e]PacketPusherUdp::resolve(): Not an address: {}\n", m_address);
        return;
    }
    m_remote = boost::asio::ip::udp::endpoint(address, m_port);
    fmt::print("[i]PacketPusherUdp::resolve(): Will start sending packets to Ip: {} port: {}\n",
               m_address, m_port);
    // The socket follows the endpoint's family (names resolve to IPv6 first) and is opened
    // close-on-exec, so a restart of the program does not inherit it.
    const int fd = ::socket(address.is_v6() ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        fmt::print("[e]PacketPusherUdp::resolve(): Unable to open a socket: {}\n",
                   boost::system::error_code(errno, boost::system::system_category()).message());
        return;
    }
    m_socket->assign(m_remote.protocol(), fd, error);
    if (error) {
        ::close(fd);
        fmt::print("[e]PacketPusherUdp::resolve(): Unable to open a socket: {}\n", error.message());
        return;
    }
    m_running = true;
    receive_data();
    push_to_network();
}

void TarskEndpointUDPStream::receive_data() {
    m_socket->async_receive_from(boost::asio::buffer(m_receive_buffer), m_source,
                                 [this](const boost::system::error_code& error, std::size_t bytes) {
                                     on_receive_data(error, bytes);
                                 });
}

void TarskEndpointUDPStream::on_receive_data(const boost::system::error_code& error,
                                             std::size_t bytes) {
    if (error == boost::asio::error::operation_aborted || !m_socket->is_open()) {
        return;
    }
    // Only the endpoint itself may steer the feed: another sender's datagram is dropped unread.
    if (!error && m_source == m_remote) {
        m_endpoint.on_udp_data_received(std::string(m_receive_buffer.data(), bytes));
    }
    receive_data();
}

void TarskEndpointUDPStream::send(std::string datagram) {
    if (!m_io) {
        return;
    }
    boost::asio::post(*m_io, [this, datagram = std::move(datagram)]() mutable {
        push_to_queue(std::move(datagram));
    });
}

void TarskEndpointUDPStream::push_to_queue(std::string datagram) {
    m_send_queue.push_back(std::move(datagram));
    if (m_send_queue.size() == 1 && m_running.load()) {
        push_to_network();
    }
}

void TarskEndpointUDPStream::push_to_network() {
    if (m_send_queue.empty()) {
        return;
    }
    m_socket->async_send_to(
        boost::asio::buffer(m_send_queue.front()), m_remote,
        [this](const boost::system::error_code& error, std::size_t) { on_push_to_network(error); });
}

void TarskEndpointUDPStream::on_push_to_network(const boost::system::error_code& error) {
    if (error == boost::asio::error::operation_aborted) {
        return;
    }
    if (error) {
        fmt::print(
            "[e]PacketPusherUdp::on_push_to_network(): Unable to send data over network. Error: "
            "{}.\n",
            error.message());
    }
    m_send_queue.pop_front();
    push_to_network();
}

void TarskEndpointUDPStream::terminate() {
    m_running = false;
    if (m_io) {
        m_work.reset();
        m_io->stop();
    }
    if (m_worker.joinable()) {
        m_worker.join();
    }
    if (m_socket) {
        boost::system::error_code ignored;
        m_socket->close(ignored);
    }
}

}  // namespace kivo::tarsk
