// The log-in over TCP and UDP and the control exchanges, against a scripted loopback peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <test_support/net_test_peers.h>
#include "libcommon/cprotocol.h"
#include "libcommon/net_address.h"
#include "libcommon/stop_signal.h"

namespace {

using namespace std::chrono_literals;
using net_test::concat;
using net_test::le32;
using net_test::Wire;
using Clock = std::chrono::steady_clock;

// For answers that do come: long enough that a loaded machine never runs them out.
ProtocolTimeouts answered_timeouts() {
    ProtocolTimeouts t;
    // These are upper limits, not delays: a wait ends as soon as its answer arrives, so a passing
    // test does not take the 10 s.
    t.udp_wait_answer = t.udp_login_result = t.hello = t.login_result = t.session_key =
        t.keepalive = t.switch_answer = t.time_answer = t.payload = 10s;
    return t;
}
// A wait that a test lets run out.
constexpr auto kSilence = 300ms;

// The payload is the code in four little-endian bytes, followed by the text and a closing zero
// when there is a text. result(1) gives 4 bytes; a reason of 1300 characters gives 4 + 1300 + 1 =
// 1305.
Wire result(std::int32_t code, const std::string& text = {}) {
    Wire w{.type = PT_RESULT, .payload = le32(code)};
    if (!text.empty()) {
        w.payload.insert(w.payload.end(), text.begin(), text.end());
        w.payload.push_back(0);
    }
    return w;
}

// A TCP and a UDP socket on the same loopback port, with a script for each run on its own thread.
struct FakeServer {
    // Declaration order matters here: the TCP listener gets its port first, port reads it back,
    // and the UDP socket is then bound to the same number.
    net_test::Fd tcp = net_test::tcp_listener();
    std::uint16_t port = net_test::local_port(tcp.get());
    net_test::Fd udp = net_test::udp_peer(AF_INET, port);
    std::thread worker;

    // The thread works on this object through its address, so the server must stay in place while
    // a script runs. Before a second run the worker has to be joined, because assigning to a
    // joinable std::thread terminates the process.
    void run(std::function<void(FakeServer&)> script) {
        worker = std::thread([this, script] { script(*this); });
    }
    // Joining here keeps the sockets open until the script has finished, and destroying a joinable
    // std::thread would end the process.
    ~FakeServer() {
        if (worker.joinable()) {
            worker.join();
        }
    }
};

struct TcpScript {
    std::uint8_t hello_id = 0;
    std::vector<Wire> answers;  // after the log-in packet
    std::optional<Wire>* login_seen = nullptr;
};

// The server speaks first: hello, then the client's log-in packet is read, then the answers go out
// back to back without waiting for the client between them. The log-in packet is stored before the
// answers are sent.
void serve_tcp(FakeServer& s, TcpScript script) {
    auto c = net_test::accept_within(s.tcp.get());
    net_test::write_all(c.get(),
                        Wire{.type = PT_HELLO, .id = script.hello_id, .payload = le32(1)}.bytes());
    auto login = net_test::read_packet(c.get());
    if (script.login_seen != nullptr) {
        *script.login_seen = login;
    }
    for (const auto& a : script.answers) {
        net_test::write_all(c.get(), a.bytes());
    }
    net_test::read_packet(c.get(), 500);  // hold the link until the client is done
}

// The id in the server's hello selects the log-in packet's type, while the rest of the exchange
// stays the same. The four bytes of the PT_KEY packet become the session id.
TEST(PacketLogin, TcpLogInTakesTheSessionKey) {
    struct Case {
        std::uint8_t hello_id;
        std::uint8_t login_type;
        const char* what;
    };
    const Case cases[] = {{0, PT_LOGIN, "plain hello"}, {1, PT_LOGIN_ALT, "hello id 1: type 7"}};
    for (const auto& c : cases) {
        FakeServer server;
        std::optional<Wire> login;
        server.run([&](FakeServer& s) {
            // Result code 1 accepts the log-in; the key packet that follows is still needed for
            // the session id.
            serve_tcp(
                s,
                {c.hello_id, {result(1), Wire{.type = PT_KEY, .payload = le32(0xCAFE)}}, &login});
        });
        cprotocol endpoint;
        endpoint.setTimeouts(answered_timeouts());
        std::array<char, 64> err{};
        EXPECT_EQ(
            endpoint.connect("127.0.0.1", server.port, "user", "secret", err, PROTO_MODE::TCP), 0)
            << c.what;
        EXPECT_EQ(endpoint.sessionId(), 0xCAFEu) << c.what;
        EXPECT_EQ(endpoint.mode(), PROTO_MODE::TCP);
        // Disconnecting first lets the script's last read end. The join must come before login is
        // examined, since the server thread writes it.
        endpoint.disconnect();
        server.worker.join();
        ASSERT_TRUE(login.has_value()) << c.what;
        EXPECT_EQ(login->type, c.login_type) << c.what;
        // The log-in packet has id 128 in both cases, so it does not echo the hello's id. Its
        // payload is the user, a colon and the key, with no closing zero.
        EXPECT_EQ(login->id, 128);
        EXPECT_EQ(std::string(login->payload.begin(), login->payload.end()), "user:secret");
    }
}

// Codes -4 and -3 both come back as -100, so a caller cannot tell a bad key from a bad user by the
// return value; -5 is passed through. The server's text is cut to the caller's buffer.
TEST(PacketLogin, RefusalsGiveTheirCodeAndABoundedReason) {
    struct Case {
        std::int32_t code;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {-4, -100, "bad key"},
        {-3, -100, "bad user"},
        {-5, -5, "other refusal keeps its code"},
    };
    for (const auto& c : cases) {
        FakeServer server;
        const std::string reason(1300, 'r');  // far longer than the caller's buffer
        server.run([&](FakeServer& s) { serve_tcp(s, {0, {result(c.code, reason)}, nullptr}); });
        cprotocol endpoint;
        endpoint.setTimeouts(answered_timeouts());
        std::array<char, 16> err{};
        // Filling the buffer with a nonzero character means a leftover zero cannot pass for the
        // terminator: of 16 bytes, 15 hold text and the last must be written as zero.
        err.fill('x');
        EXPECT_EQ(endpoint.connect("127.0.0.1", server.port, "u", "k", err, PROTO_MODE::TCP),
                  c.expected)
            << c.what;
        EXPECT_EQ(std::string(err.data()), std::string(15, 'r')) << c.what;
        EXPECT_EQ(endpoint.descriptor(), -1) << "a refused log-in closes the endpoint";
    }
}

// Over UDP the client speaks first, and the server learns where to reply from that datagram.
// PT_WAIT is only an interim answer: the client has to go on waiting for the result and then the
// key. ANY mode ends up on UDP here because UDP answers.
TEST(PacketLogin, UdpLogInWaitsThenTakesResultAndKey) {
    FakeServer server;
    std::optional<Wire> login;
    server.run([&](FakeServer& s) {
        sockaddr_storage from{};
        login = net_test::receive_packet(s.udp.get(), &from);
        net_test::send_to(s.udp.get(), from, Wire{.type = PT_WAIT}.bytes());
        net_test::send_to(s.udp.get(), from, result(1).bytes());
        net_test::send_to(s.udp.get(), from, Wire{.type = PT_KEY, .payload = le32(77)}.bytes());
    });
    cprotocol endpoint;
    endpoint.setTimeouts(answered_timeouts());
    std::array<char, 32> err{};
    EXPECT_EQ(endpoint.connect("127.0.0.1", server.port, "u", "k", err, PROTO_MODE::ANY), 0);
    EXPECT_TRUE(endpoint.isUDP());
    EXPECT_EQ(endpoint.sessionId(), 77u);
    server.worker.join();
    ASSERT_TRUE(login.has_value());
    EXPECT_EQ(login->type, PT_LOGIN_UDP);
    // No session has been given out yet, so the log-in datagram carries 0.
    EXPECT_EQ(login->session, 0u);
}

// The UDP socket is bound but no script reads it, so the first wait runs out and connect goes on
// to TCP on the same port. Only that wait is shortened; the TCP answers keep their long limits.
TEST(PacketLogin, SilentUdpFallsBackToTcpInTheSameCall) {
    FakeServer server;
    server.run([&](FakeServer& s) {
        serve_tcp(s, {0, {result(1), Wire{.type = PT_KEY, .payload = le32(5)}}, nullptr});
    });
    cprotocol endpoint;
    ProtocolTimeouts timeouts = answered_timeouts();
    timeouts.udp_wait_answer = kSilence;
    endpoint.setTimeouts(timeouts);
    std::array<char, 32> err{};
    EXPECT_EQ(endpoint.connect("127.0.0.1", server.port, "u", "k", err, PROTO_MODE::UDP), 0);
    EXPECT_FALSE(endpoint.isUDP());
    EXPECT_EQ(endpoint.sessionId(), 5u);
    // The script never reads the UDP socket, so the log-in datagram is still queued there.
    EXPECT_TRUE(net_test::readable(server.udp.get(), 0)) << "UDP was tried first";
}

// Joined by a colon the two texts take 700 + 1 + 700 = 1401 characters. connect has to refuse them
// before sending, which the silent UDP socket confirms.
TEST(PacketLogin, CredentialsThatDoNotFitAreNeverSent) {
    FakeServer server;
    cprotocol endpoint;
    endpoint.setTimeouts(answered_timeouts());
    const std::string user(700, 'u');
    const std::string key(700, 'k');
    EXPECT_EQ(
        endpoint.connect("127.0.0.1", server.port, user.c_str(), key.c_str(), {}, PROTO_MODE::UDP),
        -1);
    EXPECT_FALSE(net_test::readable(server.udp.get(), 100));
}

// No script runs, so connect must succeed in this mode without any answer. isUDP() is false for a
// trunk, so code that needs to recognise one has to look at mode().
TEST(PacketLogin, UdpTrunkTakesTheUserAsTrunkId) {
    FakeServer server;
    cprotocol endpoint;
    EXPECT_EQ(
        endpoint.connect("127.0.0.1", server.port, "65537", "ignored", {}, PROTO_MODE::UDP_TRUNK),
        0);
    EXPECT_EQ(endpoint.mode(), PROTO_MODE::UDP_TRUNK);
    EXPECT_FALSE(endpoint.isUDP());
    std::array<AC, 2> records{};
    EXPECT_EQ(endpoint.send_ac_data(records, ctimestamp(10, 0, 2)), 1);
    sockaddr_storage from{};
    const auto got = net_test::receive_packet(server.udp.get(), &from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, PT_AC_DATA_TRUNK);
    // 65537 is 0x10001, and its low 16 bits are 1.
    EXPECT_EQ(got->trunk, 1) << "65537 cut to 16 bits";
}

// In ANY mode the silent UDP wait comes first, so the request at 150 ms should arrive while
// connect is blocked. The stop must fail the whole call and close the endpoint, not merely move it
// on to TCP.
TEST(PacketLogin, StopRequestEndsTheLogInPromptly) {
    FakeServer server;  // never answers, never accepts
    kivo::libcommon::StopSignal stop;
    cprotocol endpoint;
    // Log-in waits of two minutes, so one the stop does not end outlasts the half minute allowed.
    ProtocolTimeouts waits;
    for (auto* wait : {&waits.hello, &waits.login_result, &waits.session_key,
                       &waits.udp_wait_answer, &waits.udp_login_result}) {
        *wait = 120s;
    }
    endpoint.setTimeouts(waits);
    // The endpoint is given the signal's address, so stop is declared before it and is destroyed
    // after it.
    endpoint.setStopSignal(&stop);
    std::thread stopper([&] {
        std::this_thread::sleep_for(150ms);
        stop.request();
    });
    const auto start = Clock::now();
    EXPECT_EQ(endpoint.connect("127.0.0.1", server.port, "u", "k", {}, PROTO_MODE::ANY), -1);
    stopper.join();
    EXPECT_LT(Clock::now() - start, 30s);
    EXPECT_EQ(endpoint.descriptor(), -1);
}

// A logged-in TCP link and the server's end of it.
struct LoggedIn {
    FakeServer server;
    net_test::Fd peer;
    cprotocol endpoint;

    // connectTCP only opens the link: it returns 0 though the server sends no hello. Accepting
    // afterwards on the same thread works because the kernel completes the handshake from the
    // listen queue.
    explicit LoggedIn(ProtocolTimeouts timeouts = answered_timeouts()) {
        endpoint.setTimeouts(timeouts);
        EXPECT_EQ(endpoint.connectTCP("127.0.0.1", server.port), 0);
        peer = net_test::accept_within(server.tcp.get());
    }
    // Answers the next request with `answer`.
    void answer_next(const Wire& answer) {
        // The answer is copied into the script because the thread can outlive this call. It is
        // sent only once a request has been read; the request's content is not checked.
        server.run([this, answer](FakeServer&) {
            if (net_test::read_packet(peer.get())) {
                net_test::write_all(peer.get(), answer.bytes());
            }
        });
    }
};

// A denial returns 0 just like a successful switch, so only isUDP() tells them apart; -1 is kept
// for answers that make no sense. In a statistics answer the first value is the port, and a
// payload of only four bytes is too short.
TEST(PacketControl, SwitchToUdpFollowsTheAnswer) {
    struct Case {
        Wire answer;
        int expected;
        bool udp;
        int port;  // 0: the TCP peer's port
        const char* what;
    };
    const Case cases[] = {
        {result(1), 0, true, 0, "code 1 keeps the TCP port"},
        {result(30000), 0, true, 30000, "code 30000 is the UDP port"},
        {result(-1), 0, false, 0, "denied: stays on TCP"},
        {Wire{.type = PT_STATS, .payload = concat(le32(40000), le32(3))}, 0, true, 40000,
         "statistics answer carries the port"},
        {Wire{.type = PT_STATS, .payload = le32(1)}, -1, false, 0, "short statistics answer"},
        {Wire{.type = PT_HELLO, .payload = le32(1)}, -1, false, 0, "another packet"},
    };
    for (const auto& c : cases) {
        LoggedIn link;
        link.answer_next(c.answer);
        EXPECT_EQ(link.endpoint.switch2UDP(), c.expected) << c.what;
        EXPECT_EQ(link.endpoint.isUDP(), c.udp) << c.what;
        if (c.udp) {
            const auto& remote = link.endpoint.remoteAddress();
            EXPECT_EQ(util::get_printable_port_from_socket(&remote),
                      c.port ? c.port : link.server.port)
                << c.what;
        }
    }
}

// noop_stat must wait its full limit and leave ETIMEDOUT behind. The lower bound is 250 ms, not
// 300, to allow for timer slack, and is checked before noop() adds its own wait.
TEST(PacketControl, KeepAliveWithoutAnswerIsAFailure) {
    ProtocolTimeouts timeouts = answered_timeouts();
    timeouts.keepalive = kSilence;
    LoggedIn link(timeouts);
    const auto start = Clock::now();
    EXPECT_EQ(link.endpoint.noop_stat(), -1);
    EXPECT_EQ(link.endpoint.lastErrno(), ETIMEDOUT);
    EXPECT_GE(Clock::now() - start, 250ms);
    EXPECT_EQ(link.endpoint.noop(), -1);
}

// An answer that arrives but is negative or of the wrong type gives -1000, which differs from the
// -1 for silence.
TEST(PacketControl, KeepAliveAnswersAreJudged) {
    struct Case {
        Wire answer;
        int expected;
        const char* what;
    };
    const Case cases[] = {
        {Wire{.type = PT_STATS, .payload = concat(le32(12), le32(34))}, 1, "statistics pair"},
        {result(0), 1, "plain OK"},
        {result(-2), -1000, "negative result"},
        {Wire{.type = PT_HELLO, .payload = le32(1)}, -1000, "another packet"},
    };
    for (const auto& c : cases) {
        LoggedIn link;
        link.answer_next(c.answer);
        EXPECT_EQ(link.endpoint.noop_stat(), c.expected) << c.what;
        // Besides filling the two counters in payload order, a statistics answer marks UDP as
        // permitted.
        if (c.answer.type == PT_STATS) {
            EXPECT_EQ(link.endpoint.statsA(), 12u);
            EXPECT_EQ(link.endpoint.statsB(), 34u);
            EXPECT_TRUE(link.endpoint.udpPermitted());
        }
    }
}

// The size is 12 + 200 * n, limited to 1300: n = 6 gives 1212, while n = 7 would give 1412 and is
// cut.
TEST(PacketControl, KeepAlivePayloadGrowsWithItsCountUpToTheCap) {
    const std::pair<std::uint8_t, std::size_t> cases[] = {
        {0, 12}, {1, 212}, {6, 1212}, {7, 1300}, {255, 1300}};
    LoggedIn link;
    for (const auto& [n, size] : cases) {
        EXPECT_EQ(link.endpoint.noop_stat_async(n, 0x01020304), 1);
        const auto got = net_test::read_packet(link.peer.get());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->type, PT_NOOP_STAT);
        EXPECT_EQ(got->payload.size(), size) << int{n};
        // Bytes 8 to 11 hold the caller's value in little-endian order, 04 03 02 01. In the
        // 12-byte packet its top byte, 0x01, is therefore the last one; longer packets end in 0xDD
        // filler.
        EXPECT_EQ(std::vector<std::uint8_t>(got->payload.begin() + 8, got->payload.begin() + 12),
                  le32(0x01020304));
        EXPECT_EQ(got->payload.back(), size > 12 ? 0xDD : 0x01);
    }
}

// Each limit is tried at the largest size accepted and at one more. Return values count the
// 12-byte header: hello adds 4 bytes and the text with its zero, and sendResult adds 6 bytes to
// its text, so 1288 characters make 1294.
TEST(PacketControl, TextsAndRecordCountsAreBounded) {
    LoggedIn link;
    EXPECT_EQ(link.endpoint.hello(std::string(1395, 'h').c_str()), 12 + 4 + 1396);
    EXPECT_EQ(link.endpoint.hello(std::string(1396, 'h').c_str()), -1);
    EXPECT_EQ(link.endpoint.sendResult(1, std::string(1288, 't').c_str()), 12 + 1294);
    EXPECT_EQ(link.endpoint.sendResult(1, std::string(1289, 't').c_str()), -1);
    EXPECT_EQ(link.endpoint.sendOK(), 17);

    // One record and one metadata entry more than a packet takes are supplied, so the refusals at
    // 44 and 22 come from the packet limit and not from a short span.
    std::vector<AC> records(44);
    std::vector<AC_METADATA> metadata(22);
    EXPECT_EQ(link.endpoint.send_ac_data(records, ctimestamp(1, 0, 43)), 1);
    EXPECT_EQ(link.endpoint.send_ac_data(records, ctimestamp(1, 0, 44)), -1);
    EXPECT_EQ(link.endpoint.send_ac_data(std::span(records).first(3), ctimestamp(1, 0, 4)), -1)
        << "more records asked for than given";
    EXPECT_EQ(link.endpoint.send_ac_data_meta(records, metadata, ctimestamp(1, 0, 21)), 1);
    EXPECT_EQ(link.endpoint.send_ac_data_meta(records, metadata, ctimestamp(1, 0, 22)), -1);
    // Only the two sends that succeeded move the sequence and the counter; the three refused ones
    // leave both alone.
    EXPECT_EQ(link.endpoint.acSequence(), 2u);
    EXPECT_EQ(link.endpoint.acSent(), 2u);

    // Type 47 is outside the accepted range and throws, whereas 48 passes that check and only then
    // fails because of the link.
    EXPECT_THROW(link.endpoint.sendAdminRequest(47, 0, nullptr, 0), const char*);
    EXPECT_EQ(link.endpoint.sendAdminRequest(48, 0, nullptr, 0), -1) << "TCP link";
}

TEST(PacketControl, AdminRequestsGoAsDatagramsWithTheCallersValue) {
    FakeServer server;
    cprotocol endpoint;
    ASSERT_EQ(endpoint.connectUDP("127.0.0.1", server.port), 0);
    const std::vector<std::uint8_t> data(1401, 1);
    // The oversized request must send nothing, or the receive below would pick up type 48 first.
    // The accepted one returns 15: a 12-byte header and 3 bytes of data.
    EXPECT_EQ(endpoint.sendAdminRequest(48, 7, data.data(), 1401), -1);
    EXPECT_EQ(endpoint.sendAdminRequest(61, 0xABCDEF01, data.data(), 3), 15);
    sockaddr_storage from{};
    const auto got = net_test::receive_packet(server.udp.get(), &from);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, 61);
    EXPECT_EQ(got->session, 0xABCDEF01u);
    EXPECT_EQ(endpoint.get_data_out(), 0u) << "administrative requests are not counted";
}

// The server returns the client's own stamp moved 10 s ahead. The offset falls short of 10 s by
// the time the exchange took, hence an upper bound of exactly 10,000,000 microseconds and 200 ms
// of slack below it.
TEST(PacketControl, TimeQuery) {
    FakeServer server;
    cprotocol endpoint;
    endpoint.setTimeouts(answered_timeouts());
    ASSERT_EQ(endpoint.connectUDP("127.0.0.1", server.port), 0);
    std::chrono::microseconds offset{123};

    // The server's clock runs 10 s ahead of the request stamp.
    server.run([](FakeServer& s) {
        sockaddr_storage from{};
        const auto request = net_test::receive_packet(s.udp.get(), &from);
        // The top byte is widened before the shift, since shifting a value of 128 or more by 24
        // would reach the sign bit of an int.
        const std::int64_t sec = request->payload[0] | (request->payload[1] << 8) |
                                 (request->payload[2] << 16) |
                                 (static_cast<std::int64_t>(request->payload[3]) << 24);
        const std::vector<std::uint8_t> usec(request->payload.begin() + 4, request->payload.end());
        net_test::send_to(s.udp.get(), from,
                          Wire{.type = PT_TIME, .payload = concat(le32(sec + 10), usec)}.bytes());
    });
    EXPECT_EQ(endpoint.getSystemTimeOffset(offset), 0);
    // The worker has to be joined before run is called again below.
    server.worker.join();
    EXPECT_LE(offset.count(), 10'000'000);
    EXPECT_GT(offset.count(), 10'000'000 - 200'000);

    // The odd starting value shows that a failed query leaves the caller's offset untouched.
    offset = std::chrono::microseconds{123};
    server.run([](FakeServer& s) {
        sockaddr_storage from{};
        net_test::receive_packet(s.udp.get(), &from);
        net_test::send_to(s.udp.get(), from, result(1).bytes());
    });
    EXPECT_EQ(endpoint.getSystemTimeOffset(offset), -1) << "answer of type 0";
    EXPECT_EQ(offset.count(), 123);
}

}  // namespace
