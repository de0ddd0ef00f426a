#pragma once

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
#include <libcommon/chttpserver.h>
#include <test_support/loopback_http_wire.h>

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

using http_test::connect_loopback;
using http_test::loopback_address;
using http_test::read_until_closed;
using http_test::send_text;

// A started server on a loopback port with short time-outs; the configuration is filled by
// the test before `start`.
class HttpdFixture : public ::testing::Test {
protected:
    void start(__httpdConfig config, int handlers = 2) {
        m_port = free_loopback_port();
        config.listen_address = loopback_address(m_port);
        config.log_prefix = "[httpd-test]";
        config.quiet = true;
        m_server.init(config);
        m_server.set_timing(m_timing);
        ASSERT_EQ(m_server.start(handlers), handlers);
        for (int i = 0; i < 200; ++i) {
            const int fd = connect_loopback(m_port);
            if (fd >= 0) {
                // The probe connection is closed without a request.
                ::close(fd);
                // Let a handler take the probe off the one-place queue.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        FAIL() << "server did not listen";
    }

    void TearDown() override { m_server.stop(); }

    // One connection, the raw request text, everything until the close.
    std::string exchange(const std::string& request) {
        const int fd = connect_loopback(m_port);
        EXPECT_GE(fd, 0);
        send_text(fd, request);
        std::string reply = read_until_closed(fd);
        ::close(fd);
        return reply;
    }

    // Short waits; a test may change them before `start`.
    static HttpServerTiming short_timing() {
        HttpServerTiming timing;
        timing.socket_timeout = std::chrono::milliseconds(500);
        timing.accept_tick = std::chrono::milliseconds(200);
        return timing;
    }

    HttpServerTiming m_timing = short_timing();
    chttpserver m_server;
    std::uint16_t m_port = 0;
};
