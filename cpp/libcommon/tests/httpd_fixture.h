// Loopback helpers for the embedded HTTP server's tests: free ports, bounded waits, replies.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <libcommon/chttpserver.h>
#include <test_support/eventually.h>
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

using test_support::eventually;

// How long the server's threads may take to do what a test waits for: generous, so a loaded
// machine only makes a passing test slower.
inline constexpr std::chrono::seconds kServerWait{10};

// Whether the peer closes the connection (an end of stream or a reset, nothing read before it)
// within `limit`.
inline bool closed_without_reply(int fd,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) {
        return false;
    }
    char byte = 0;
    const ssize_t got = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return got == 0 || (got < 0 && errno == ECONNRESET);
}

// Whether bytes wait to be read on `fd`, or it was closed.
inline bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

// One reply of a connection that stays open: its header block and as many bytes as its
// Content-Length gives.
inline std::string read_one_reply(int fd) {
    return http_test::read_until(fd, std::chrono::seconds(10), [](const std::string& received) {
        const auto head_end = received.find("\r\n\r\n");
        const auto length_at = received.find("Content-Length: ");
        return head_end != std::string::npos && length_at != std::string::npos &&
               received.size() >= head_end + 4 + std::stoul(received.substr(length_at + 16));
    });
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
        config.listen_address = loopback_address(0);  // the kernel chooses
        config.log_prefix = "[httpd-test]";
        config.quiet = true;
        m_server.init(config);
        m_server.set_timing(m_timing);
        ASSERT_EQ(m_server.start(handlers), handlers);
        ASSERT_TRUE(eventually([this] { return m_server.listening_port() != 0; }, kServerWait))
            << "server did not listen";
        m_port = m_server.listening_port();
    }

    void TearDown() override { m_server.stop(); }

    // One connection, the raw request text, everything until the close.
    std::string exchange(const std::string& request) {
        const int fd = connect_loopback(m_port);
        EXPECT_GE(fd, 0);
        send_text(fd, request);
        std::string reply = read_until_closed(fd, std::chrono::seconds(10));
        ::close(fd);
        return reply;
    }

    // The time from the connect to the end of a 200 answer; nullopt without one.
    std::optional<std::chrono::steady_clock::duration> timed_get(const std::string& path) {
        const auto begun = std::chrono::steady_clock::now();
        const std::string reply = exchange("GET " + path + " HTTP/1.1\r\nHost: box\r\n\r\n");
        if (reply.rfind("HTTP/1.1 200 OK\r\n", 0) != 0) {
            return std::nullopt;
        }
        return std::chrono::steady_clock::now() - begun;
    }

    // Short waits; a test may change them before `start`.
    static HttpServerTiming short_timing() {
        HttpServerTiming timing;
        timing.head_deadline = std::chrono::milliseconds(500);
        timing.accept_tick = std::chrono::milliseconds(200);
        return timing;
    }

    HttpServerTiming m_timing = short_timing();
    chttpserver m_server;
    std::uint16_t m_port = 0;
};
