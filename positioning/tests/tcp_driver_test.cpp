// The TCP link over loopback: device text, reconnects, idle rule and stopping.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include <positioning/tcp_driver.h>
#include <test_support/eventually.h>

namespace kivo::positioning {
namespace {

using namespace std::chrono_literals;

// A GPS receiver on loopback: listens on an ephemeral port, accepts one peer at a time.
class FakeGpsReceiver {
public:
    FakeGpsReceiver() {
        m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(m_listen_fd, 4) != 0 ||
            ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "loopback listener";
        }
        m_port = ntohs(address.sin_port);
    }
    ~FakeGpsReceiver() {
        close_peer();
        ::close(m_listen_fd);
    }
    std::string device() const { return "127.0.0.1:" + std::to_string(m_port); }
    bool accept_peer() {
        pollfd p{m_listen_fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) {
            return false;
        }
        m_peer_fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        return m_peer_fd >= 0;
    }
    void send(const std::string& text) {
        ASSERT_EQ(::send(m_peer_fd, text.data(), text.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(text.size()));
    }
    // True when the driver closed its end.
    bool peer_closed(std::chrono::milliseconds within) {
        pollfd p{m_peer_fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&p, 1, static_cast<int>(within.count())) == 1 &&
               ::recv(m_peer_fd, &byte, 1, 0) == 0;
    }
    void close_peer() {
        if (m_peer_fd >= 0) {
            ::close(m_peer_fd);
            m_peer_fd = -1;
        }
    }
    void stop_listening() {
        ::close(m_listen_fd);
        m_listen_fd = -1;
    }

private:
    int m_listen_fd = -1;
    int m_peer_fd = -1;
    std::uint16_t m_port = 0;
};

// Collects the bytes the driver hands over.
struct Received {
    std::mutex mutex;
    std::string bytes;
    void add(unsigned char* data, unsigned len) {
        std::lock_guard guard(mutex);
        bytes.append(reinterpret_cast<char*>(data), len);
    }
    std::string get() {
        std::lock_guard guard(mutex);
        return bytes;
    }
};

using test_support::eventually;

TEST(TcpDriver, DeviceText) {
    struct Row {
        const char* text;
        bool parses;
        std::uint16_t port;
    };
    const Row rows[] = {
        {"127.0.0.1", true, 10685},  // the GPS port unless one is given
        {"192.168.1.20:5000", true, 5000},
        {"localhost", false, 0},  // no name resolution here
        {"1.2.3.4:", false, 0},
        {"1.2.3.4:0", false, 0},
        {"1.2.3.4:65536", false, 0},
        {"1.2.3.4:12ab", false, 0},
        {"::1", false, 0},
        {"", false, 0},
    };
    for (const Row& row : rows) {
        const auto address = TcpDriver::parse_device(row.text);
        EXPECT_EQ(address.has_value(), row.parses) << row.text;
        if (address) {
            EXPECT_EQ(ntohs(address->sin_port), row.port) << row.text;
        }
    }
    TcpDriver bad("not-an-address");
    EXPECT_FALSE(bad.connect_with_timeout(1s));
}

TEST(TcpDriver, DataPeerCloseReconnectAndStop) {
    // Read waits of a minute, so a disconnect that waits one out outlasts the half minute allowed.
    const TcpDriver::Timing timing{60s, 600s};
    FakeGpsReceiver receiver;
    TcpDriver driver(receiver.device(), timing);
    Received received;
    driver.register_data_callback(
        [&received](unsigned char* d, unsigned n) { received.add(d, n); });

    ASSERT_TRUE(driver.connect_with_timeout(2s));
    ASSERT_TRUE(receiver.accept_peer());
    EXPECT_TRUE(driver.is_connected());
    receiver.send("$GPZDA,first\r\n");
    EXPECT_TRUE(eventually([&] { return received.get() == "$GPZDA,first\r\n"; }));

    receiver.close_peer();
    EXPECT_TRUE(eventually([&] { return !driver.is_connected(); })) << "peer close seen";
    EXPECT_TRUE(driver.cleanup());

    ASSERT_TRUE(driver.connect_with_timeout(2s)) << "reconnect";
    ASSERT_TRUE(receiver.accept_peer());
    receiver.send("second");
    EXPECT_TRUE(eventually([&] { return received.get().ends_with("second"); }));

    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(driver.disconnect());
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s)
        << "disconnect does not wait a read out";
    EXPECT_FALSE(driver.is_connected());
    EXPECT_TRUE(receiver.peer_closed(2000ms));
    EXPECT_FALSE(driver.disconnect()) << "a second disconnect is harmless";
    EXPECT_FALSE(driver.send_to_device(reinterpret_cast<const unsigned char*>("x"), 1));
}

TEST(TcpDriver, RefusedConnectFails) {
    FakeGpsReceiver receiver;
    const std::string device = receiver.device();
    receiver.stop_listening();
    TcpDriver driver(device);
    EXPECT_FALSE(driver.connect_with_timeout(2s));
    EXPECT_FALSE(driver.is_connected());
}

TEST(TcpDriver, IdleRuleCountsSuccessiveSilentWaits) {
    using Clock = std::chrono::steady_clock;
    const TcpDriver::Timing timing{20ms, 300ms};
    FakeGpsReceiver receiver;
    TcpDriver driver(receiver.device(), timing);
    // Data every 40 ms: pauses that add up to far more than the limit, none that long alone. A
    // busy machine may stretch a pause to the limit, which rightly ends the link, so each pause
    // is measured (from before one send to after the next, or to when the link was seen closed):
    // a run with such a pause starts again on a new link; a link closed after short pauses only
    // is the fault.
    Clock::time_point before_last_send;
    bool held = false;
    for (int run = 0; run < 10 && !held; ++run) {
        receiver.close_peer();
        ASSERT_TRUE(driver.connect_with_timeout(2s));
        ASSERT_TRUE(receiver.accept_peer());
        before_last_send = Clock::now();
        receiver.send("x");
        Clock::duration longest{0};
        held = true;
        for (int i = 0; i < 20 && held; ++i) {
            std::this_thread::sleep_for(40ms);
            held = driver.is_connected();
            const auto now = Clock::now();
            if (!held) {
                longest = std::max(longest, now - before_last_send);
                ASSERT_GE(longest, timing.idle_limit)
                    << "dropped after " << i << " pauses of at most " << (longest / 1ms) << " ms";
            } else {
                receiver.send("x");
                longest = std::max(longest, Clock::now() - before_last_send);
                before_last_send = now;
            }
        }
    }
    ASSERT_TRUE(held) << "no run of short pauses in ten";
    // Silence: sixteen empty waits of 20 ms exceed 300 ms.
    EXPECT_TRUE(eventually([&] { return !driver.is_connected(); }, 30s));
    EXPECT_GE(Clock::now() - before_last_send, timing.idle_limit);
    driver.cleanup();
    EXPECT_TRUE(receiver.peer_closed(30s));
}

TEST(TcpDriver, InterruptEndsTheLinkAndLaterConnects) {
    // Read waits of a minute, so a link the interrupt does not end stays up far longer than the
    // half minute allowed.
    const TcpDriver::Timing timing{60s, 600s};
    FakeGpsReceiver receiver;
    TcpDriver driver(receiver.device(), timing);
    ASSERT_TRUE(driver.connect_with_timeout(2s));
    ASSERT_TRUE(receiver.accept_peer());
    driver.interrupt();
    EXPECT_TRUE(eventually([&] { return !driver.is_connected(); }, 30s));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(driver.connect_with_timeout(60s));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "not the minute's connect";
}

}  // namespace
}  // namespace kivo::positioning
