// The local servers over loopback: the client limit, clients that close or stop reading,
// backlogs written out later, bind failures and the stop.
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test_support/capture_stdout.h>
#include <test_support/watchdog.h>
#include "support/local_server_support.h"

#include "support/clock_test_fakes.h"

namespace {

using namespace local_server_test;
using kivo::decoder::LocalServer;
using kivo::decoder::LocalServerDependencies;
using kivo::decoder::LocalServerOptions;
using kivo::decoder::network_broadcast;
using testing::HasSubstr;
using testing::Not;

struct KindCase {
    const char* name;
    LocalServer::Kind kind;
};

void PrintTo(const KindCase& c, std::ostream* out) {
    *out << c.name;
}

class EveryServer : public testing::TestWithParam<KindCase> {};

INSTANTIATE_TEST_SUITE_P(Kinds, EveryServer,
                         testing::Values(KindCase{"bs", LocalServer::Kind::socket_server},
                                         KindCase{"mpx", LocalServer::Kind::multiplexer}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EveryServer, SeventhClientIsClosedAtOnceAndTheSixStay) {
    StdoutCapture capture;
    TestServer server(GetParam().name, GetParam().kind);
    ASSERT_NE(server.port(), 0);
    std::vector<net_test::Fd> six;
    for (int i = 0; i < 6; ++i) {
        six.push_back(server.join());
    }
    const net_test::Fd seventh = connect_client(server.port());
    EXPECT_TRUE(closed_by_peer(seventh.get()));
    EXPECT_EQ(server.clients(), 6);
    if (GetParam().kind == LocalServer::Kind::socket_server) {
        EXPECT_THAT(capture.until("Too many"), HasSubstr("[bs][w]Too many connections!"));
    } else {
        EXPECT_THAT(capture.text(), Not(HasSubstr("Too many")));  // refused without a word
    }
}

// The lines of the log that hold `text`, in order.
std::vector<std::string> lines_with(const std::string& log, const std::string& text) {
    std::vector<std::string> found;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(text) != std::string::npos) {
            found.push_back(line);
        }
    }
    return found;
}

// A burst of refused clients gives one line at once, then one with their count a minute
// later, and what is counted when the server stops is reported then.
TEST(SocketServer, RefusedClientsAreLoggedOnceThenCountedOnceAMinute) {
    StdoutCapture capture;
    std::atomic<std::int64_t> seconds{1000};
    TestClock clock;
    clock.steady_source = [&seconds] {
        return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
    };
    LocalServerDependencies dependencies;
    dependencies.clock = &clock;
    TestServer server("bs", LocalServer::Kind::socket_server, dependencies);
    std::vector<net_test::Fd> six;
    for (int i = 0; i < 6; ++i) {
        six.push_back(server.join());
    }
    const auto refuse = [&server](int clients) {
        for (int i = 0; i < clients; ++i) {
            const net_test::Fd extra = connect_client(server.port());
            ASSERT_TRUE(closed_by_peer(extra.get())) << "client " << i << " not refused";
        }
    };
    refuse(4);
    seconds += 59;
    server.record().wake.notify();
    refuse(1);  // taken after the wake-up, so the thread has seen the 59 seconds
    EXPECT_EQ(lines_with(capture.until("Too many"), "Too many").size(), 1u);

    seconds += 1;
    server.record().wake.notify();
    EXPECT_THAT(capture.until("clients refused"),
                HasSubstr("[bs][w]Too many connections! (4 clients refused)\n"));
    refuse(1);
    server.server().stop();
    const std::string log = capture.until("Server terminated!");
    EXPECT_THAT(lines_with(log, "Too many"),
                testing::ElementsAre("[bs][w]Too many connections!",
                                     "[bs][w]Too many connections! (4 clients refused)",
                                     "[bs][w]Too many connections!"));
    EXPECT_LT(log.rfind("Too many"), log.find("Server terminated!")) << "reported at the stop";
}

TEST_P(EveryServer, StopEndsTheThreadPromptlyWithClientsConnected) {
    // Half a minute is a hang's limit: a thread the stop did not wake is woken by a new client a
    // minute on, so the stop comes back late instead of holding the test.
    constexpr auto kHang = 30s;
    for (const bool process_wide : {false, true}) {
        kivo::libcommon::StopSignal process_stop;
        LocalServerDependencies dependencies;
        dependencies.stop = &process_stop;
        TestServer server(GetParam().name, GetParam().kind, dependencies);
        const net_test::Fd a = server.join();
        const net_test::Fd b = server.join();
        HangBreaker breaker(2 * kHang,
                            [&] { const net_test::Fd late = connect_client(server.port()); });
        const auto begin = std::chrono::steady_clock::now();
        if (process_wide) {
            process_stop.request();
        }
        server.server().stop();
        breaker.release();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, kHang)
            << "far beyond what a loaded machine adds; process-wide: " << process_wide;
        server.server().stop();  // a second stop is harmless
    }
}

// The multiplexer reads nothing from its clients, yet learns of a close without a send, so
// six clients that came and went do not take its slots for good.
TEST(Multiplexer, ClientsThatCloseFreeTheirSlots) {
    TestServer server("mpx", LocalServer::Kind::multiplexer);
    for (int round = 0; round < 2; ++round) {
        std::vector<net_test::Fd> clients;
        for (int i = 0; i < 6; ++i) {
            clients.push_back(server.join());
        }
        ::send(clients[0].get(), "ignored", 7, MSG_NOSIGNAL);  // what a client sends is dropped
        clients.clear();
        EXPECT_TRUE(eventually([&] { return server.clients() == 0; })) << "round " << round;
    }
}

TEST(Multiplexer, MakesItsSocketAgainAfterTheBindFailed) {
    net_test::Fd taken = net_test::tcp_listener();
    kivo::decoder::sListenParams record{"mpx", net_test::local_port(taken.get())};
    StdoutCapture capture;
    LocalServerOptions options;
    options.bind_address = "127.0.0.1";
    options.reopen_wait = 20ms;
    LocalServer server(record, LocalServer::Kind::multiplexer, {}, options);
    server.start();
    EXPECT_THAT(capture.until("Could not start server"),
                HasSubstr("[mpx][e]Could not start server on port " + std::to_string(record.port)));
    taken.reset();
    EXPECT_EQ(server.wait_until_listening(5000ms), record.port);
    server.stop();
}

TEST(SocketServer, StopsForGoodWhenItCannotBind) {
    net_test::Fd taken = net_test::tcp_listener();
    kivo::decoder::sListenParams record{"raw", net_test::local_port(taken.get())};
    StdoutCapture capture;
    LocalServerOptions options;
    options.bind_address = "127.0.0.1";
    LocalServer server(record, LocalServer::Kind::socket_server, {}, options);
    server.start();
    EXPECT_EQ(server.wait_until_listening(5000ms), 0);
    EXPECT_THAT(capture.until("Could not bind"),
                HasSubstr("[raw][e]Could not bind socket to *:" + std::to_string(record.port) +
                          ", errno=98"));
    server.stop();
}

TEST(SocketServer, ListenAddressThatIsNoAddressListensNowhere) {
    for (auto kind : {LocalServer::Kind::socket_server, LocalServer::Kind::multiplexer}) {
        kivo::decoder::sListenParams record{"bs", 0};
        StdoutCapture capture;
        LocalServerOptions options;
        options.bind_address = "eth0";
        LocalServer server(record, kind, {}, options);
        server.start();
        EXPECT_EQ(server.wait_until_listening(5000ms), 0);
        EXPECT_THAT(capture.until("not an IP address"),
                    HasSubstr("[bs][e]Listen address eth0 is not an IP address"));
        server.stop();
    }
}

TEST(ListenAddress, DefaultFollowsTheHostsIpv6) {
    struct Case {
        const char* bind;
        bool ipv6;
        const char* expected;
    } cases[] = {
        {"", false, "0.0.0.0"},                // IPv4-only host
        {"", true, "::"},                      // IPv6 host: both families on one socket
        {"192.168.1.5", true, "192.168.1.5"},  // bind-interface wins
    };
    for (const auto& c : cases) {
        LocalServerOptions options;
        options.bind_address = c.bind;
        LocalServerDependencies dependencies;
        dependencies.ipv6_available = [&c] { return c.ipv6; };
        EXPECT_EQ(kivo::decoder::listen_address_text(options, dependencies), c.expected)
            << c.bind << c.ipv6;
    }
}

// A client whose socket cannot take more gets a backlog, which the server thread writes out
// once the client reads again: nothing is lost and the order holds.
TEST(SocketServer, BacklogReachesAClientThatReadsLater) {
    kivo::decoder::sListenParams record{"raw", 0};
    record.backlog_limit = 8 << 20;
    TestServer server("raw", LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd slow = server.join(4096);
    std::string sent;
    // Until the kernel's buffers are full and the backlog has taken some, then a little more.
    int after_backlog = 100;
    for (int i = 0; after_backlog > 0 && sent.size() < (6u << 20); ++i) {
        const std::string chunk = "frame " + std::to_string(i) + std::string(200, 'x') + "\n";
        network_broadcast(chunk.data(), static_cast<unsigned>(chunk.size()), &record);
        sent += chunk;
        const std::lock_guard lock(kivo::decoder::g_network_lock);
        after_backlog -= record.backlogs[0].empty() ? 0 : 1;
    }
    ASSERT_EQ(after_backlog, 0) << "the kernel took it all: the case shows nothing";
    EXPECT_TRUE(receive(slow.get(), sent.size()) == sent);
    EXPECT_EQ(server.clients(), 1);
}

// One client stops reading: it is dropped with one log line once its backlog is full, and
// the other client, which reads, gets every byte in order.
TEST(SocketServer, ClientThatNeverReadsIsDroppedWhileTheOtherKeepsReceiving) {
    StdoutCapture capture;
    kivo::decoder::sListenParams record{"bs", 0};
    record.backlog_limit = 32 * 1024;
    TestServer server("bs", LocalServer::Kind::socket_server, {}, &record);
    const net_test::Fd stalled = server.join(4096);
    const net_test::Fd reader = server.join();
    const std::string stalled_peer = record.peers[0];

    // The reading client takes each chunk before the next goes out, so it is never behind
    // however late a busy machine lets it read: only the client that never reads can fill its
    // backlog. A chunk it lacks ends the test at once rather than after every later one.
    std::string sent;
    std::string got;
    const auto send_and_read = [&](const std::string& chunk) {
        network_broadcast(chunk.data(), static_cast<unsigned>(chunk.size()), &record);
        sent += chunk;
        got += receive(reader.get(), chunk.size(), 30s);
        return got.size() == sent.size();
    };
    for (int i = 0; i < 20000 && server.clients() == 2; ++i) {
        ASSERT_TRUE(send_and_read(std::to_string(i) + std::string(500, '.') + "\n"))
            << "the reading client lacks chunk " << i;
    }
    for (int i = 0; i < 100; ++i) {  // and a little more after the drop
        ASSERT_TRUE(send_and_read("after " + std::to_string(i) + "\n"))
            << "the reading client lacks chunk " << i << " after the drop";
    }
    EXPECT_EQ(server.clients(), 1);
    EXPECT_EQ(got.size(), sent.size());
    EXPECT_TRUE(got == sent) << "the reading client lost or reordered bytes";
    const std::string log = capture.until("dropped");
    EXPECT_THAT(log, HasSubstr("[bs][w]Client " + stalled_peer + " dropped"));
    EXPECT_EQ(log.find("dropped"), log.rfind("dropped")) << "one line for the drop";
}

// A client that closed is removed at the next send; the others still get it.
TEST(SocketServer, ClosedClientIsRemovedAndTheOthersStillReceive) {
    StdoutCapture capture;
    TestServer server("raw", LocalServer::Kind::socket_server);
    net_test::Fd first = server.join();
    const net_test::Fd second = server.join();
    const net_test::Fd third = server.join();
    first.reset();
    std::string sent;
    for (int i = 0; i < 50 && server.clients() == 3; ++i) {
        const std::string line = "line " + std::to_string(i) + "\n";
        network_broadcast(line.data(), static_cast<unsigned>(line.size()), &server.record());
        sent += line;
        std::this_thread::sleep_for(2ms);  // lets the peer's reset arrive
    }
    EXPECT_EQ(server.clients(), 2);
    EXPECT_EQ(receive(second.get(), sent.size()), sent);
    EXPECT_EQ(receive(third.get(), sent.size()), sent);
    EXPECT_THAT(capture.until("left"), HasSubstr("[raw][i]Client disconnected, 2 left"));
}

}  // namespace
