// The TLS connection against a loopback server: framing, verification, time-out and termination.

#include <libcommon/tls_connection.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <test_support/capture_stdout.h>
#include <test_support/scratch_dir.h>
#include <test_support/tls_test_peer.h>

namespace {

using kivo::libcommon::TLSConnection;
using namespace std::chrono_literals;

// Records what the connection reports, in order, for the test thread to wait on.
class Recorder final : public kivo::libcommon::ITLSConnectionCallback {
public:
    // All three callbacks write to one list as text, so a test can compare the order across kinds
    // of event, with the payload kept after "data:".
    void on_tls_connect_success() override { add("success"); }
    void on_tls_connect_failure() override { add("failure"); }
    void on_tls_data_received(std::string payload) override { add("data:" + payload); }

    // Waits until `count` events have come, then returns all of them.
    std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds wait = 5s) {
        std::unique_lock lock(m_mutex);
        // The predicate covers events that came before the wait began as well as spurious
        // wake-ups. When the time runs out, the list is returned with fewer than `count` entries,
        // so callers check its size before they index it.
        m_changed.wait_for(lock, wait, [&] { return m_events.size() >= count; });
        return m_events;
    }
    // Takes a copy at once, without waiting. Tests use it after a pause to show that nothing
    // further was reported.
    std::vector<std::string> events() {
        const std::lock_guard lock(m_mutex);
        return m_events;
    }

private:
    // The list is changed under the mutex because the connection reports while the test thread may
    // be waiting or copying.
    void add(std::string event) {
        const std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
        m_changed.notify_all();
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

class TlsConnectionTest : public ::testing::Test {
protected:
    // The order of these members matters: the authority is built on the directory's path, and the
    // certificate is issued by the authority. Members are initialized in the order they are
    // declared.
    ScratchDir m_dir;
    TestAuthority m_ca{m_dir.path().string(), "test"};
    // The certificate lists the loopback addresses as IP entries besides the DNS name, so one
    // identity serves connections made by name and by IPv4 or IPv6 literal.
    TestAuthority::Issued m_localhost =
        m_ca.issue("localhost", "DNS:localhost,IP:127.0.0.1,IP:::1");

    // Starts a connection that trusts the test authority and leaves the outcome to the recorder.
    // The connection is given the recorder by reference, so the recorder has to live longer; each
    // test declares it first, which makes it the later of the two to be destroyed.
    std::shared_ptr<TLSConnection> connect(Recorder& recorder, std::uint16_t port,
                                           const std::string& host = "localhost",
                                           const std::string& ip = "127.0.0.1",
                                           std::chrono::milliseconds handshake = 5000ms) {
        auto connection = std::make_shared<TLSConnection>(
            recorder, kivo::libcommon::TLSConnectionSettings{m_ca.ca_file(), handshake});
        connection->initialize(ip, port, host);
        connection->connect();
        return connection;
    }
};

TEST_F(TlsConnectionTest, FramesLeaveWholeInOrderWithTheirBigEndianLength) {
    std::vector<std::string> received;
    // Tells the polling loop below that the server's handler has read its last frame, so the test
    // does not stop the server while frames are still on their way.
    std::atomic<bool> all_read{false};
    TlsTestServer server(
        m_localhost,
        [&](TlsTestSession& session) {
            // Five payloads are scheduled but four frames are awaited, because the one of 65536
            // bytes is refused. Had any part of it been sent, the next header would be read from
            // the wrong place.
            for (int i = 0; i < 4; ++i) {
                auto header = session.read(2, 5s);
                if (!header) {
                    return;
                }
                // The casts to unsigned char matter where char is signed: a byte of FF would
                // otherwise count as -1. For the 300-byte frame the bytes 01 2C give 1 * 256 + 44
                // = 300.
                const std::size_t length =
                    std::size_t{static_cast<unsigned char>((*header)[0])} * 256 +
                    static_cast<unsigned char>((*header)[1]);
                // A payload that does not arrive in time is stored as its bare header, so the
                // comparison below fails instead of the handler throwing.
                received.push_back(*header + session.read(length, 5s).value_or(""));
            }
            all_read = true;
        },
        {});
    Recorder recorder;
    auto connection = connect(recorder, server.port());
    ASSERT_EQ(recorder.wait_for(1), std::vector<std::string>{"success"});
    const std::string p300(300, 'a');
    const std::string p_max(65535, 'b');
    connection->schedule_for_sending("x");
    connection->schedule_for_sending(p300);
    // One byte more than the length field holds: refused, so the stream stays in step.
    connection->schedule_for_sending(std::string(65536, 'c'));
    connection->schedule_for_sending(p_max);
    connection->schedule_for_sending("z");
    // Polls for at most 500 * 10 ms = 5 s, so a lost frame ends in the size check below rather
    // than in a hang.
    for (int i = 0; i < 500 && !all_read.load(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    server.stop();
    connection->schedule_for_termination();
    ASSERT_EQ(received.size(), 4U);
    // The explicit length 2 keeps the zero byte; built from the literal alone, the string would
    // end before it and be empty.
    EXPECT_EQ(received[0], std::string("\x00\x01", 2) + "x");
    EXPECT_EQ(received[1], std::string("\x01\x2C", 2) + p300);  // 300 bytes: 01 2C
    EXPECT_EQ(received[2], std::string("\xFF\xFF", 2) + p_max);
    EXPECT_EQ(received[3], std::string("\x00\x01", 2) + "z");
}

TEST_F(TlsConnectionTest, FramesAreCutFromTheStreamWhateverTheRecordsAndAZeroLengthEndsIt) {
    // The largest payload the two-byte length can state. With its header it makes 65537 bytes, and
    // a TLS record carries at most 16384, so this frame has to be put together from at least five
    // records.
    const std::string big(65535, 'q');
    TlsTestServer server(
        m_localhost,
        [&](TlsTestSession& session) {
            // Two frames in one record.
            session.write(TlsTestSession::frame("one") + TlsTestSession::frame("two"));
            // One frame split over three records with pauses, the header itself cut.
            const std::string split = TlsTestSession::frame("three");
            // The cuts fall inside the header and inside the payload: first the high length byte,
            // then the low one with "th", then "ree".
            session.write(split.substr(0, 1));
            std::this_thread::sleep_for(20ms);
            session.write(split.substr(1, 3));
            std::this_thread::sleep_for(20ms);
            session.write(split.substr(4));
            session.write_frame(big);
            // A zero length, then a frame that must never be read.
            session.write(std::string("\x00\x00", 2) + TlsTestSession::frame("late"));
            // Keeps the session open, so that the failure reported to the client comes from the
            // zero length and not from the peer closing.
            session.hold(5s);
        },
        {});
    StdoutCapture out;
    Recorder recorder;
    auto connection = connect(recorder, server.port());
    // Six events are success, four payloads and the failure that the zero length causes.
    const auto events = recorder.wait_for(6);
    // Gives the frame "late", or a second failure, time to show up before the events are counted
    // again.
    std::this_thread::sleep_for(100ms);
    connection->schedule_for_termination();
    server.stop();
    ASSERT_EQ(recorder.events().size(), 6U);
    EXPECT_EQ(events[0], "success");
    EXPECT_EQ(events[1], "data:one");
    EXPECT_EQ(events[2], "data:two");
    EXPECT_EQ(events[3], "data:three");
    EXPECT_EQ(events[4], "data:" + big);
    EXPECT_EQ(events[5], "failure");
    EXPECT_NE(out.text().find("TLSConnection: Requested payload len is 0"), std::string::npos);
}

TEST_F(TlsConnectionTest, ThePeerIsVerifiedByChainAndNameOrAddressWithTls12AtLeast) {
    ScratchDir other_dir;
    TestAuthority stranger(other_dir.path().string(), "stranger");
    // `address` is where the server listens and the client connects; `host` is what the
    // certificate is checked against. They are separate so that a row can connect by name or by
    // literal.
    struct Case {
        const char* what;
        TestAuthority::Issued identity;
        std::string address;
        std::string host;
        int server_max_version;
        bool connects;
        std::string server_name;  // what the server saw as SNI
    };
    const std::vector<Case> cases = {
        // The name from which the address was resolved is verified and sent as SNI.
        {"name", m_localhost, "127.0.0.1", "localhost", 0, true, "localhost"},
        // A certificate of another authority.
        {"wrong CA", stranger.issue("localhost", "DNS:localhost"), "127.0.0.1", "localhost", 0,
         false, ""},
        // The right authority, another name.
        {"wrong name", m_ca.issue("other", "DNS:other.test"), "127.0.0.1", "localhost", 0, false,
         ""},
        // A literal endpoint is matched against the address entries, without SNI.
        {"IPv4 literal", m_localhost, "127.0.0.1", "127.0.0.1", 0, true, ""},
        {"IPv6 literal", m_localhost, "::1", "::1", 0, true, ""},
        // A literal that only appears as a name does not pass.
        {"literal not listed", m_ca.issue("named", "DNS:localhost,DNS:127.0.0.1"), "127.0.0.1",
         "127.0.0.1", 0, false, ""},
        // A server that offers nothing newer than TLS 1.1.
        {"TLS 1.1", m_localhost, "127.0.0.1", "localhost", TLS1_1_VERSION, false, ""},
    };
    for (const auto& c : cases) {
        // Declared before the server because the handler writes to it by reference, and read only
        // after the server has been stopped.
        std::string seen_name;
        TlsTestServer server(c.identity,
                             [&](TlsTestSession& session) {
                                 seen_name = session.server_name();
                                 session.hold(5s);
                             },
                             {c.address, c.server_max_version, true});
        Recorder recorder;
        auto connection = connect(recorder, server.port(), c.host, c.address);
        const auto events = recorder.wait_for(1);
        connection->schedule_for_termination();
        server.stop();
        ASSERT_EQ(events.size(), 1U) << c.what;
        EXPECT_EQ(events[0], c.connects ? "success" : "failure") << c.what;
        // The name is compared only for rows that connect, since the handler that records it takes
        // part in an established session.
        if (c.connects) {
            EXPECT_EQ(seen_name, c.server_name) << c.what;
        }
    }
}

TEST_F(TlsConnectionTest, APeerThatNeverHandshakesIsGivenUpAfterTheTimeout) {
    TlsTestServer server(m_localhost, {}, {"127.0.0.1", 0, false});
    StdoutCapture out;
    Recorder recorder;
    // Taken before the connection starts, so the measured time includes the whole handshake wait
    // and the lower bound of 200 ms holds.
    const auto start = std::chrono::steady_clock::now();
    auto connection = connect(recorder, server.port(), "localhost", "127.0.0.1", 200ms);
    // A connection that kept the default time-out instead would wait its 30 s; half of that
    // separates the two at any load.
    const auto default_wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        kivo::libcommon::TLSConnectionSettings{}.handshake_timeout);
    // Waiting twice the default lets a connection that ignored its 200 ms setting still report its
    // failure; the test then fails on the elapsed time and not on a missing event.
    const auto events = recorder.wait_for(1, 2 * default_wait);
    const auto took = std::chrono::steady_clock::now() - start;
    connection->schedule_for_termination();
    ASSERT_EQ(events, std::vector<std::string>{"failure"});
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, default_wait / 2);
}

TEST_F(TlsConnectionTest, TerminationReleasesTheConnectionAndSilencesIt) {
    // Without initialize it returns at once, also twice.
    {
        Recorder recorder;
        auto idle = std::make_shared<TLSConnection>(recorder);
        idle->schedule_for_termination();
        idle->schedule_for_termination();
    }
    TlsTestServer server(m_localhost, [](TlsTestSession& session) { session.hold(5s); }, {});
    Recorder recorder;
    auto connection = connect(recorder, server.port());
    ASSERT_EQ(recorder.wait_for(1), std::vector<std::string>{"success"});
    // A weak pointer sees whether the object still exists without keeping it alive.
    std::weak_ptr<TLSConnection> watch = connection;
    // A read is in flight; its handler's reference must not outlive the termination.
    connection->schedule_for_termination();
    // This drops the test's own reference. If the object is gone right afterwards, no pending
    // handler still held one, which means the termination had let go of them before it returned.
    connection.reset();
    EXPECT_TRUE(watch.expired());
    server.stop();
    // A callback that came late would show in this pause. Success must stay the only event,
    // because a termination that the owner asked for is not reported as a failure.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"success"});
}

TEST_F(TlsConnectionTest, APeerThatClosesOrResetsIsOneFailure) {
    // In the first pass the handler returns at once and the session closes; in the second it
    // resets the connection first. Both must look the same to the owner.
    for (const bool reset : {false, true}) {
        TlsTestServer server(m_localhost,
                             [&](TlsTestSession& session) {
                                 if (reset) {
                                     session.reset();
                                 }
                             },
                             {});
        Recorder recorder;
        auto connection = connect(recorder, server.port());
        // Waits for success and failure; the result is not used, because the check that matters is
        // made after the pause, when a second failure would have been recorded too.
        recorder.wait_for(2);
        std::this_thread::sleep_for(50ms);
        connection->schedule_for_termination();
        server.stop();
        EXPECT_EQ(recorder.events(), (std::vector<std::string>{"success", "failure"}))
            << (reset ? "reset" : "close");
    }
}

}  // namespace
