// Loopback clients of the local servers and a test server, for the local output tests.

#pragma once

// Loopback clients of the local servers, and a server over a record of the test's own.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sbs1tcp/servers/local_servers.h>

#include <test_support/eventually.h>
#include <test_support/net_test_peers.h>

namespace local_server_test {

using namespace std::chrono_literals;

using test_support::eventually;

// A TCP client of 127.0.0.1:port; `receive_buffer` > 0 makes its receive buffer small.
inline net_test::Fd connect_client(std::uint16_t port, int receive_buffer = 0) {
    net_test::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (receive_buffer > 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    const sockaddr_storage to = net_test::loopback4(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof(sockaddr_in)) != 0) {
        return net_test::Fd{};
    }
    return fd;
}

// Everything the peer sends until it has sent `size` bytes or nothing came for `quiet`.
inline std::string receive(int fd, std::size_t size, std::chrono::milliseconds quiet = 3000ms) {
    std::string got;
    char buffer[65536];
    while (got.size() < size && net_test::readable(fd, static_cast<int>(quiet.count()))) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
}

// True when the peer closed the connection within the time.
inline bool closed_by_peer(int fd, std::chrono::milliseconds limit = 3000ms) {
    char byte;
    return net_test::readable(fd, static_cast<int>(limit.count())) &&
           ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// A server over its own record on 127.0.0.1 and a port of the kernel's choice.
class TestServer {
public:
    explicit TestServer(const char* name, kivo::decoder::LocalServer::Kind kind,
                        kivo::decoder::LocalServerDependencies dependencies = {},
                        kivo::decoder::sListenParams* record = nullptr)
        : m_own{name, 0}, m_record(record != nullptr ? *record : m_own) {
        kivo::decoder::LocalServerOptions options;
        options.bind_address = "127.0.0.1";
        options.accept_pause = 0ms;
        m_server =
            std::make_unique<kivo::decoder::LocalServer>(m_record, kind, dependencies, options);
        m_server->start();
        m_port = m_server->wait_until_listening(5000ms);
    }
    ~TestServer() {
        m_server->stop();
        kivo::decoder::network_remove_all_clients(&m_record);
    }
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return m_port; }
    kivo::decoder::sListenParams& record() { return m_record; }
    kivo::decoder::LocalServer& server() { return *m_server; }
    int clients() const { return m_record.count.load(); }

    // A client that the server has taken into its list.
    net_test::Fd join(int receive_buffer = 0) {
        const int before = clients();
        net_test::Fd fd = connect_client(m_port, receive_buffer);
        EXPECT_TRUE(eventually([&] { return clients() == before + 1; })) << "not accepted";
        return fd;
    }

private:
    kivo::decoder::sListenParams m_own;
    kivo::decoder::sListenParams& m_record;
    std::unique_ptr<kivo::decoder::LocalServer> m_server;
    std::uint16_t m_port = 0;
};

}  // namespace local_server_test
