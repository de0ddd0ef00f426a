// The tarsk endpoint against a loopback TLS and UDP service: commands, back-off, outages.

#include <tarsk/tarsk_endpoint.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <kivo/proto/control_command.pb.h>
#include <tarsk/tarsk_configuration.h>
#include <test_support/capture_stdout.h>
#include <test_support/scratch_dir.h>
#include <test_support/tls_test_peer.h>
#include <test_support/udp_peer.h>

#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using kivo::tarsk::TarskConfiguration;
using kivo::tarsk::TarskEndpoint;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "0123456789abcdef0123456789abcdef";

class FakeController final : public kivo::tarsk::ITarskControllerUpdates {
public:
    void update_selective_adsb_list(std::vector<unsigned int> addresses) override {
        const std::lock_guard lock(m_mutex);
        m_skip = std::move(addresses);
    }
    void update_selected_df_mask(unsigned int mask) override { m_mask = mask; }
    std::vector<unsigned int> skip() {
        const std::lock_guard lock(m_mutex);
        return m_skip;
    }
    unsigned int mask() const { return m_mask.load(); }

private:
    std::mutex m_mutex;
    std::vector<unsigned int> m_skip;
    std::atomic<unsigned int> m_mask{0};
};

std::string command(kivo::proto::MessageType type, const google::protobuf::Message* payload) {
    kivo::proto::ControlCommand c;
    c.set_message_type(type);
    if (payload != nullptr) {
        c.mutable_payload()->PackFrom(*payload);
    }
    return c.SerializeAsString();
}

std::string setup(int port) {
    kivo::proto::SetupUDPDataConnection s;
    s.set_port(port);
    return command(kivo::proto::SETUP_UDP_DATA_CONNECTION, &s);
}

// The service's side of one connection: takes the AUTH and starts the data stream.
TlsTestServer::Script streaming_to(const UdpPeer& udp, std::atomic<bool>* end = nullptr,
                                   bool reset = false) {
    const int port = udp.port();
    return [port, end, reset](TlsTestSession& session) {
        if (!session.read_frame(5s)) {
            return;
        }
        session.write_frame(setup(port));
        while (end == nullptr || !end->load()) {
            if (!session.read(1, 20ms) && end == nullptr) {
                return;
            }
        }
        if (reset) {
            session.reset();
        }
    };
}

class TarskEndpointTest : public ::testing::Test {
protected:
    ScratchDir m_dir;
    TestAuthority m_ca{m_dir.path().string(), "feed"};
    TestAuthority::Issued m_identity = m_ca.issue("feed", "DNS:feed.test");
    std::shared_ptr<FakeHttpClient> m_http = std::make_shared<FakeHttpClient>();
    kivo::libcommon::StopSignal m_stop;
    std::shared_ptr<TarskConfiguration> m_config =
        std::make_shared<TarskConfiguration>(kKey, 3600s, fake_feed_service(m_http), m_stop);
    FakeController m_controller;
    std::atomic<bool> m_name_resolves{true};
    std::deque<ShortSecondClock> m_clocks;  // one per endpoint made, each outliving it

    void configure(std::uint16_t port) {
        m_http->answer(FakeHttpClient::ok(
            fmt::format(R"({{"enabled":1,"sent_current_month_bytes":0,"limit_month_megabytes":5,)"
                        R"("legacy_radar_id":7,"radar_id":8,"endpoint_host":"feed.test",)"
                        R"("endpoint_port":{}}})",
                        port)));
        m_config->fetch_config();
    }

    std::unique_ptr<TarskEndpoint> make_endpoint(std::chrono::milliseconds second,
                                                 Clock::duration handshake_timeout = 2s) {
        return std::make_unique<TarskEndpoint>(
            m_controller, m_config, m_stop,
            settings_on(m_clocks.emplace_back(second), handshake_timeout));
    }

    kivo::tarsk::TarskEndpointSettings settings_on(const kivo::libcommon::Clock& clock,
                                                   Clock::duration handshake_timeout = 2s) {
        kivo::tarsk::TarskEndpointSettings settings;
        settings.buffer.base_directory = m_dir.path();
        settings.buffer.save_interval = 20ms;
        settings.buffer.now_seconds = [] { return std::int64_t{1700000000}; };
        settings.buffer.space = [](const std::filesystem::path&) {
            constexpr std::uintmax_t kPlenty = std::uintmax_t{1} << 40;
            return std::optional(std::filesystem::space_info{kPlenty, kPlenty, kPlenty});
        };
        settings.clock = &clock;
        settings.timings.handshake_timeout = handshake_timeout;
        settings.resolve = [this](const std::string& host) {
            return m_name_resolves.load() && host == "feed.test"
                       ? std::vector<std::string>{"127.0.0.1"}
                       : std::vector<std::string>{};
        };
        settings.ca_file = m_ca.ca_file();
        return settings;
    }

    std::size_t stored_files() const {
        std::size_t n = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(
                 m_dir.path() / kivo::tarsk::OnDiskMessageBuffer::kFolderName, error)) {
            n += entry.path().extension() == ".bin" ? 1 : 0;
        }
        return n;
    }
};

TEST_F(TarskEndpointTest, AuthenticatesThenObeysTheCommandsOverTlsAndUdp) {
    UdpPeer udp;
    std::string auth;
    std::string ping_answer;
    std::atomic<bool> done{false};
    TlsTestServer server(
        m_identity,
        [&](TlsTestSession& session) {
            auth = session.read_frame(5s).value_or("");
            kivo::proto::SelectDownlinkFormats formats;
            formats.set_downlink_format_mask(0x5);
            session.write_frame(command(kivo::proto::SELECT_DOWNLINK_FORMATS, &formats));
            kivo::proto::SkipPositionReports skip;
            for (unsigned int a : {0x111111U, 0x222222U, 0xABCDEFU}) {
                skip.add_icao_addresses(a);
            }
            session.write_frame(command(kivo::proto::SKIP_POSITION_REPORTS, &skip));
            session.write_frame(command(static_cast<kivo::proto::MessageType>(9), nullptr));
            session.write_frame(std::string("\xff\xff\xff", 3));
            // AUTH from the server (with a payload: an empty command would be an empty frame).
            kivo::proto::AuthReceiver echoed;
            echoed.set_kivo_key("x");
            session.write_frame(command(kivo::proto::AUTH, &echoed));
            session.write_frame(command(kivo::proto::SETUP_UDP_DATA_CONNECTION, nullptr));
            // Only the low 16 bits of the port count.
            session.write_frame(setup(udp.port() + 65536));
            ping_answer = session.read_frame(5s).value_or("");
            done = true;
            session.hold(5s);
        },
        {});
    configure(server.port());
    StdoutCapture out;
    auto endpoint = make_endpoint(1s);
    endpoint->initialize();
    ASSERT_TRUE(eventually([&] { return endpoint->has_data_connection(); }));
    EXPECT_EQ(m_controller.mask(), 0x5U);
    EXPECT_EQ(m_controller.skip(), (std::vector<unsigned int>{0x111111U, 0x222222U, 0xABCDEFU}));

    endpoint->send_receiver_data("live");
    EXPECT_EQ(udp.receive(), "live");
    // A ping over the data stream is answered over the control connection.
    udp.reply(command(kivo::proto::PING, nullptr));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
    endpoint.reset();
    server.stop();

    EXPECT_EQ(ping_answer, std::string("\x08\x02", 2));
    // AUTH is type 0, left out of the encoding, with the key packed as an AuthReceiver.
    ASSERT_FALSE(auth.empty());
    EXPECT_EQ(auth[0], '\x12');
    kivo::proto::ControlCommand sent;
    ASSERT_TRUE(sent.ParseFromString(auth));
    EXPECT_EQ(sent.message_type(), kivo::proto::AUTH);
    EXPECT_TRUE(sent.payload().type_url().ends_with("/kivo.proto.AuthReceiver"));
    kivo::proto::AuthReceiver receiver;
    ASSERT_TRUE(sent.payload().UnpackTo(&receiver));
    EXPECT_EQ(receiver.kivo_key(), kKey);

    std::fflush(stdout);
    const std::string log = out.text();
    for (const char* line : {
             "[e]TarskEndpoint::on_dispatch_endpoint_command(): Cannot find handler for type: 9\n",
             "[e]TarskEndpoint::on_dispatch_endpoint_command(): Cannot find handler for type: 0\n",
             "[e]TarskEndpoint::on_dispatch_endpoint_command(): Unable to deserialize control "
             "command!\n",
             "[e]TarskEndpoint::handle_setup_udp_connection(): Unable to deserialize message!\n",
             "[i]TarskEndpoint::handle_setup_udp_connection(): Starting udp pusher with port: ",
         }) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

// The back-off table, in seconds, one step per failure.
constexpr unsigned kBackoff[] = {5, 10, 15, 30, 60, 90, 120, 180, 240, 600, 1200};

// A clock of short seconds that notes each length the endpoint asks it for, in its seconds,
// and when: the row a wait was armed with is read from the ask, never from how late a loaded
// machine lets the endpoint's thread wake. The endpoint asks as it arms a wait, and looks the
// host up again as the wait ends.
class BackoffClock final : public kivo::libcommon::Clock {
public:
    explicit BackoffClock(std::chrono::milliseconds second = 2ms) : m_second(second) {}

    struct Wait {
        Steady::time_point armed;
        std::int64_t seconds;  // the row asked for
        std::chrono::milliseconds length;
    };

    Steady::time_point steady_now() const override { return Steady::now(); }
    std::chrono::milliseconds second() const override { return m_second; }
    std::chrono::milliseconds seconds(std::int64_t n) const override {
        const auto length = Clock::seconds(n);
        const std::lock_guard lock(m_mutex);
        m_waits.push_back({Steady::now(), n, length});
        return length;
    }
    void note_lookup() {
        const std::lock_guard lock(m_mutex);
        m_lookups.push_back(Steady::now());
    }
    std::vector<Wait> waits() const {
        const std::lock_guard lock(m_mutex);
        return m_waits;
    }
    std::vector<Steady::time_point> lookups() const {
        const std::lock_guard lock(m_mutex);
        return m_lookups;
    }

private:
    std::chrono::milliseconds m_second;
    mutable std::mutex m_mutex;
    mutable std::vector<Wait> m_waits;
    std::vector<Steady::time_point> m_lookups;
};

TEST_F(TarskEndpointTest, FailuresBackOffOnTheTableAndTheTwelfthGivesUp) {
    TlsTestServer server(m_identity, {}, {"127.0.0.1", 0, true, 0, true});
    configure(server.port());
    auto out = std::make_unique<StdoutCapture>();
    BackoffClock clock;
    auto settings = settings_on(clock);
    settings.resolve = [&clock, resolve = settings.resolve](const std::string& host) {
        clock.note_lookup();
        return resolve(host);
    };
    auto endpoint = std::make_unique<TarskEndpoint>(m_controller, m_config, m_stop, settings);
    endpoint->initialize();
    ASSERT_TRUE(eventually([&] { return server.accepted() == 12; }, 60s));
    const std::string log = out->until("despite");
    // Giving up arms no further wait; once the endpoint has ended nothing more can come.
    endpoint.reset();
    out.reset();
    EXPECT_NE(log.find("Unable to establish connection to tarsk endpoint despite doing 11 tries. "
                       "Terminating.\n"),
              std::string::npos);
    EXPECT_EQ(server.accepted(), 12);
    const auto waits = clock.waits();
    const auto lookups = clock.lookups();
    ASSERT_EQ(waits.size(), std::size(kBackoff)) << "one length asked for per failure";
    ASSERT_EQ(lookups.size(), waits.size() + 1) << "one at the start, one as each wait ends";
    for (std::size_t i = 0; i < waits.size(); ++i) {
        EXPECT_EQ(waits[i].seconds, std::int64_t{kBackoff[i]}) << "after failure " << i + 1;
        // The wait lasts at least what was asked for; how much longer is the scheduler's.
        const auto waited = lookups[i + 1] - waits[i].armed;
        EXPECT_GE(waited, waits[i].length) << "after failure " << i + 1;
        std::fprintf(stderr, "after failure %zu: asked for %lld s, waited %lld ms of %lld ms\n",
                     i + 1, static_cast<long long>(waits[i].seconds),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()),
                     static_cast<long long>(waits[i].length.count()));
    }
}

TEST_F(TarskEndpointTest, AServerThatClosesAfterEachHandshakeIsRetriedWithoutEnd) {
    // Seconds long enough that a retry held to the alive time-out, a close not noticed, lasts
    // twelve seconds, far beyond what a loaded machine adds to one held to the first steps.
    constexpr auto kUnit = 100ms;
    constexpr std::int64_t kAliveTimeout = TarskEndpoint::kAliveTimeoutSeconds;
    // Each retry is timed from the server's close, after the handshake, so a handshake slowed by
    // the sanitizers on a loaded machine does not count towards the back-off.
    std::mutex closes_lock;
    std::vector<Clock::time_point> closes;
    TlsTestServer server(m_identity,
                         [&](TlsTestSession&) {
                             const std::lock_guard lock(closes_lock);
                             closes.push_back(Clock::now());
                         },
                         {});
    configure(server.port());
    StdoutCapture out;
    BackoffClock clock(kUnit);
    // A handshake a loaded machine slows is not a failure that would move the back-off on.
    auto endpoint =
        std::make_unique<TarskEndpoint>(m_controller, m_config, m_stop, settings_on(clock, 30s));
    endpoint->initialize();
    // More attempts than the give-up allows.
    ASSERT_TRUE(eventually([&] { return server.accepted() >= 13; }, 60s));
    endpoint.reset();
    server.stop();
    std::fflush(stdout);
    EXPECT_EQ(out.text().find("despite"), std::string::npos);
    // Each retry waits the first back-off step; a close seen by the read and by the AUTH write
    // counts twice, so at most the second. The row is told by what the endpoint asked its clock
    // for; the only other length it asks for here is the alive time-out of each handshake.
    for (const auto& wait : clock.waits()) {
        if (wait.seconds != kAliveTimeout) {
            EXPECT_LE(wait.seconds, std::int64_t{kBackoff[1]});
        }
    }
    const auto times = server.accept_times();
    const std::lock_guard lock(closes_lock);
    for (std::size_t i = 0; i + 1 < times.size() && i < closes.size(); ++i) {
        EXPECT_LT(times[i + 1] - closes[i], kUnit * kAliveTimeout / 2) << i;
    }
}

TEST_F(TarskEndpointTest, SilentServersAreGivenUpAndRetried) {
    constexpr auto kUnit = 10ms;
    constexpr auto kHandshakeTimeout = 1000ms;
    // How long the silent server keeps a connection: what a retry without the time-outs waits.
    constexpr auto kHold = 10s;
    struct Row {
        const char* what;
        bool handshake;
        Clock::duration bound;  // what the time-outs allow before the retry
    };
    const Row rows[] = {
        // Silent after AUTH, before the data stream is set up: the alive time-out.
        {"silent after AUTH", true, kUnit * (120 + 5)},
        // Accepts and never handshakes: the handshake time-out.
        {"silent before the handshake", false, kHandshakeTimeout + kUnit * 5},
    };
    for (const auto& row : rows) {
        TlsTestServer server(m_identity, [&](TlsTestSession& session) { session.hold(kHold); },
                             {"127.0.0.1", 0, row.handshake});
        configure(server.port());
        StdoutCapture out;
        // Timed by the endpoint's own look-ups of the host, before its first connect and as its
        // back-off ends, which no lateness of the server's thread can shift.
        std::mutex lookups_lock;
        std::vector<Clock::time_point> lookups;
        auto settings = settings_on(m_clocks.emplace_back(kUnit), kHandshakeTimeout);
        settings.resolve = [&, resolve = settings.resolve](const std::string& host) {
            const std::lock_guard lock(lookups_lock);
            lookups.push_back(Clock::now());
            return resolve(host);
        };
        auto endpoint = std::make_unique<TarskEndpoint>(m_controller, m_config, m_stop, settings);
        endpoint->initialize();
        ASSERT_TRUE(eventually([&] { return server.accepted() >= 2; }, 10s)) << row.what;
        endpoint.reset();
        server.stop();
        ASSERT_GE(lookups.size(), 2u) << row.what;
        const auto took = lookups[1] - lookups[0];
        EXPECT_GE(took, row.bound) << row.what;
        // Short of the server's whole hold, however late a loaded machine makes the retry.
        EXPECT_LT(took, kHold * 3 / 4) << row.what;
        std::fprintf(stderr, "%s: retried after %lld ms (bound %lld ms)\n", row.what,
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(row.bound).count()));
        if (row.handshake) {
            std::fflush(stdout);
            EXPECT_NE(out.text().find("[i]TarskEndpoint::on_endpoint_alive_timer_expired(): "
                                      "Closing idle connection!\n"),
                      std::string::npos);
        }
    }
}

TEST_F(TarskEndpointTest, AnOutageIsBufferedAndReplayedWithNothingLostOrDoubled) {
    constexpr auto kUnit = 10ms;
    for (const bool reset : {false, true}) {
        UdpPeer udp;
        std::atomic<bool> end{false};
        auto first = std::make_unique<TlsTestServer>(m_identity, streaming_to(udp, &end, reset),
                                                     TlsTestServer::Options{});
        const std::uint16_t port = first->port();
        configure(port);
        StdoutCapture out;
        auto endpoint = make_endpoint(kUnit);
        endpoint->initialize();
        ASSERT_TRUE(eventually([&] { return endpoint->has_data_connection(); }));
        std::map<std::string, int> seen;
        auto send_range = [&](int from, int to) {
            for (int i = from; i < to; ++i) {
                endpoint->send_receiver_data(fmt::format("d{}", i));
            }
        };
        send_range(0, 10);
        for (int i = 0; i < 10; ++i) {
            if (auto d = udp.receive()) {
                ++seen[*d];
            }
        }
        // The server goes away (closing or resetting) and then refuses.
        end = true;
        first->stop();
        first.reset();
        ASSERT_TRUE(eventually([&] { return !endpoint->has_data_connection(); }));
        send_range(10, 30);
        ASSERT_TRUE(eventually([&] { return stored_files() > 0; }));
        std::this_thread::sleep_for(50ms);

        const auto back = Clock::now();
        TlsTestServer second(m_identity, streaming_to(udp), {"127.0.0.1", 0, true, port, false});
        ASSERT_TRUE(eventually([&] { return endpoint->has_data_connection(); }, 10s));
        const auto recovered = Clock::now() - back;
        send_range(30, 40);
        for (int i = 0; i < 30; ++i) {
            if (auto d = udp.receive()) {
                ++seen[*d];
            }
        }
        EXPECT_EQ(udp.receive(200), std::nullopt) << "a datagram went out twice";
        endpoint.reset();
        for (int i = 0; i < 40; ++i) {
            EXPECT_EQ(seen[fmt::format("d{}", i)], 1) << "d" << i << (reset ? " reset" : " close");
        }
        EXPECT_EQ(seen.size(), 40U);
        std::fprintf(stderr, "%s: streaming again %lld ms after the server came back\n",
                     reset ? "reset" : "close",
                     static_cast<long long>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(recovered).count()));
    }
}

TEST_F(TarskEndpointTest, ANameThatGoesAwayIsAskedAgainOnTheBackOff) {
    constexpr auto kUnit = 10ms;
    UdpPeer udp;
    TlsTestServer server(m_identity, streaming_to(udp), {});
    configure(server.port());
    m_name_resolves = false;
    StdoutCapture out;
    auto endpoint = make_endpoint(kUnit);
    endpoint->initialize();
    EXPECT_NE(out.until("Got empty list")
                  .find("[e]TarskEndpoint::initialize: Got empty list of "
                        "IPs. Is hostname: feed.test valid?\n"),
              std::string::npos);
    std::this_thread::sleep_for(100ms);
    const auto back = Clock::now();
    m_name_resolves = true;
    ASSERT_TRUE(eventually([&] { return endpoint->has_data_connection(); }, 10s));
    std::fprintf(
        stderr, "name back: streaming after %lld ms\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - back).count()));

    // A reset keeps the on-disk buffer working: datagrams handed over afterwards are stored.
    endpoint->terminate();
    ASSERT_TRUE(eventually([&] { return !endpoint->has_data_connection(); }));
    endpoint->send_receiver_data("after the reset");
    EXPECT_TRUE(eventually([&] { return stored_files() == 1; }));
}

TEST_F(TarskEndpointTest, AReloadBeforeTheDataStreamEndsTheOldConnection) {
    TlsTestServer server(m_identity,
                         [](TlsTestSession& session) {
                             session.read_frame(5s);
                             session.hold(10s);
                         },
                         {});
    configure(server.port());
    StdoutCapture out;
    auto endpoint = make_endpoint(1s);
    endpoint->initialize();
    ASSERT_TRUE(eventually([&] { return server.accepted() == 1; }));
    std::this_thread::sleep_for(100ms);
    // Authenticated, no data stream yet: the reload reconnects. The server serves one connection
    // at a time, so it only takes the second once the first is really closed.
    endpoint->config_reloaded();
    EXPECT_TRUE(eventually([&] { return server.accepted() == 2; }, 3s));
    endpoint.reset();
}

}  // namespace
