// One connection of the legacy feed against a fake service on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <libcommon/impl/monitor_impl.h>

#include <test_support/eventually.h>
#include <test_support/fake_feed_server.h>
#include <test_support/legacy_feed.h>
#include <test_support/option_store.h>
#include "replayed_stdout.h"

namespace {

using namespace std::chrono_literals;
using bs::BSContext;
using feed_test::Clock;
using feed_test::FakeFeedServer;
using feed_test::ManualClock;
using feed_test::Script;
using feed_test::SyncAnswer;

// A context whose feed second lasts `second`, running network_loop on a thread of its own.
struct Feed {
    libcommon_impl::MonitorImpl monitor;
    std::shared_ptr<BSContext> context;
    std::thread thread;
    std::atomic<int> rc{1};
    std::atomic<bool> ended{false};

    explicit Feed(Clock::duration second, std::function<void(BSContext::Seams&)> adjust = {}) {
        auto seams = feed_test::scaled_seams(second);
        if (adjust) {
            adjust(seams);
        }
        context = bs::create_network_context(BSContext::PayloadType::PROTOBUF, seams);
        context->enable_monitor(&monitor);
        context->change_interval(1, 1);
    }
    ~Feed() {
        context->stop();
        join();
    }
    void run(std::uint16_t port, PROTO_MODE mode, std::string login = "alias",
             std::string host = "127.0.0.1") {
        join();
        ended = false;
        thread = std::thread([this, port, mode, login, host] {
            rc = context->network_loop(host, port, login, "feedkey", mode, "[feed]");
            ended = true;
        });
    }
    void join() {
        if (thread.joinable()) {
            thread.join();
        }
    }
    bool wait_ready(std::chrono::milliseconds limit = 30000ms) {
        return test_support::eventually([this] { return context->is_ready(); }, limit);
    }
    bool wait_ended(std::chrono::milliseconds limit) {
        return test_support::eventually([this] { return ended.load(); }, limit);
    }
    // One fresh update of the aircraft, as the sender hands it over.
    void push(std::uint32_t address, feed_test::Position position = {}) {
        context->push_protobuf_payload(
            feed_test::payload(address, context->now_seconds() * 1000, position));
        context->trigger_network_push();
    }
    // Asked again until `taken` holds: a cut is refused while the network thread has the last
    // one.
    template <typename Taken>
    bool cut_until(Taken taken) {
        return test_support::eventually(
            [&] {
                context->trigger_network_push();
                return taken();
            },
            5000ms);
    }
    // One feed second of `clock` with fresh updates of the aircraft: true once its pass has sent
    // a frame and ended, so no second passes idle and each pass sees one time.
    bool send_second(ManualClock& clock, const FakeFeedServer& server,
                     std::initializer_list<std::uint32_t> addresses) {
        const auto frames = [&] { return server.events_of(FakeFeedServer::kAircraftData).size(); };
        const std::size_t before = frames();
        clock.advance(1);
        for (const auto a : addresses) {
            context->push_protobuf_payload(
                feed_test::payload(a, context->now_seconds() * 1000, {{51.5f, -0.5f}}));
        }
        return cut_until([&] { return frames() > before && !context->is_pending(); });
    }
    // One feed second of `clock`, cut by the senders: true once a pass of it has ended, whatever
    // that cut held (senders on two threads may leave it empty).
    bool pass_second(ManualClock& clock) {
        clock.advance(1);
        const std::string second = std::to_string(context->now_seconds());
        return test_support::eventually(
            [&] { return status("feed_last_ac_sent_time") == second && !context->is_pending(); },
            10000ms);
    }
    std::string status(const char* key) const { return monitor.get(key).value_or("<unset>"); }
};

// The feed's steady clock and its time source on `clock`: feed time, and with it the aircraft's
// ages, moves only when the test moves it.
std::function<void(BSContext::Seams&)> on(ManualClock& clock) {
    return [&clock](BSContext::Seams& seams) {
        seams.steady_now = clock.seam();
        seams.time_source = clock.time_source();
    };
}

// Keeps aircraft coming while alive.
struct Traffic {
    std::atomic<bool> on{true};
    std::thread thread;
    Traffic(Feed& feed, std::vector<std::uint32_t> addresses, Clock::duration every) {
        thread = std::thread([this, &feed, addresses, every] {
            while (on) {
                for (const auto a : addresses) {
                    feed.push(a, {{51.5f, -0.5f}});
                }
                std::this_thread::sleep_for(every);
            }
        });
    }
    ~Traffic() {
        on = false;
        thread.join();
    }
};

TEST(FeedConnection, LogInSendsTheCutBatchesThenSyncsAndEndsOnStop) {
    constexpr auto kSecond = 10ms;
    FakeFeedServer server;
    ReplayedStdout out;
    // The clock moves on only once each second's pass has ended: however long the machine keeps
    // this test, no second passes idle, so no idle ping (on the wire the same packet) can pass for
    // the stream sync.
    ManualClock clock(kSecond);
    Feed feed(kSecond, on(clock));
    feed.context->set_radar_id(0x77);
    feed.run(server.port(), PROTO_MODE::TCP);
    ASSERT_TRUE(feed.wait_ready());

    const auto login = server.events_of(PT_LOGIN);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(std::string(login[0].payload.begin(), login[0].payload.end()),
              "alias:" + bs::feed_password("feedkey"));
    EXPECT_EQ(feed.status("feed_status"), "connected");
    EXPECT_EQ(feed.status("feed_current_server"), "127.0.0.1");
    EXPECT_EQ(feed.status("feed_configured_mode"), "TCP");
    EXPECT_EQ(feed.status("feed_current_mode"), "TCP");
    EXPECT_EQ(feed.status("feed_status_message"), "");

    // With traffic flowing the first stream sync goes out 90 feed seconds in: with the 90th cut.
    constexpr std::size_t kSyncSecond = 90;
    for (std::size_t second = 1; second <= kSyncSecond; ++second) {
        ASSERT_TRUE(feed.send_second(clock, server, {0x4840D6})) << "second " << second;
    }
    const auto frames = server.frames();
    EXPECT_EQ(frames[0].full_radar_id(), 0x77u);
    EXPECT_EQ(frames[0].payload(0).ac().icao24address(), 0x4840D6u);
    ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kSync, 1, 5000ms));
    std::size_t frames_before_sync = 0;
    for (const auto& e : server.events()) {
        if (e.type == FakeFeedServer::kSync) {
            break;
        }
        frames_before_sync += e.type == FakeFeedServer::kAircraftData ? 1 : 0;
    }
    EXPECT_EQ(frames_before_sync, kSyncSecond);
    EXPECT_EQ(feed.status("feed_last_ac_sent_num"), "1");

    // A pass in which every aircraft is outdated sends nothing and says nothing.
    const auto frames_before = server.frames().size();
    feed.context->push_protobuf_payload(feed_test::payload(0x111, 0));
    clock.advance(1);
    ASSERT_TRUE(feed.cut_until([&] { return feed.status("feed_last_ac_sent_num") == "0"; }));
    EXPECT_EQ(server.frames().size(), frames_before);

    feed.context->stop();
    ASSERT_TRUE(feed.wait_ended(1000ms));
    EXPECT_EQ(feed.rc, 0);
    EXPECT_FALSE(feed.context->is_ready());
    EXPECT_EQ(feed.status("feed_status"), "disconnected");
    const std::string text = out.until("[feed][n]disconnected");
    EXPECT_NE(text.find("[feed][n]alias@127.0.0.1:" + std::to_string(server.port()) + "/TCP\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("[feed][n]connected via TCP"), std::string::npos);
    EXPECT_NE(text.find("[feed][n]working\n"), std::string::npos);
    EXPECT_NE(text.find("[feed][i]sent 1,0 AC\n"), std::string::npos);
    EXPECT_EQ(text.find("[feed][i]sent 0,0 AC"), std::string::npos);
    EXPECT_NE(text.find("[feed][n]syncing stream async: 1\n"), std::string::npos);
    EXPECT_EQ(text.find("[feed][n]ping"), std::string::npos);
    EXPECT_EQ(text.find(bs::feed_password("feedkey")), std::string::npos) << "never logged";
}

// Only a cut or a stop may end the loop's wait early: the wake-up of a cut that the last pass
// already took must not pass for a keep-alive (it then sent stream syncs long before they were
// due).
TEST(FeedConnection, AWakeUpForACutAlreadyTakenIsNoKeepAlive) {
    constexpr auto kSecond = 5ms;
    FakeFeedServer server;
    ReplayedStdout out;
    // The clock moves on only once each second's pass has ended, and stops short of the first
    // stream sync: however long the machine keeps the senders or the network thread, no feed
    // second passes without its cut, so no 30 of them can pass idle and earn a real ping.
    ManualClock clock(kSecond);
    Feed feed(kSecond, on(clock));
    feed.run(server.port(), PROTO_MODE::TCP);
    ASSERT_TRUE(feed.wait_ready());
    {
        // Two senders racing the loop to its wake-up, a cut every feed second for 80 of them.
        Traffic first(feed, {0x4840D6}, kSecond / 5);
        Traffic second(feed, {0x4840D7}, kSecond / 7);
        for (int second_of_feed = 1; second_of_feed <= 80; ++second_of_feed) {
            ASSERT_TRUE(feed.pass_second(clock)) << "second " << second_of_feed;
        }
    }
    feed.context->stop();
    ASSERT_TRUE(feed.wait_ended(1000ms));
    const std::string text = out.until("[feed][n]disconnected");
    EXPECT_EQ(text.find("[feed][n]ping"), std::string::npos) << text;
    EXPECT_TRUE(server.events_of(FakeFeedServer::kSync).empty()) << "no stream sync is due yet";
    EXPECT_GT(server.frames().size(), 10u);
}

TEST(FeedConnection, RefusedLogInGivesItsCodeAndACleanReason) {
    struct Case {
        std::int32_t code;
        int expected;
        const char* why;
    };
    const Case cases[] = {{-4, -100, "bad key: refused"},
                          {-3, -100, "bad user: refused"},
                          {-5, -5, "another code is passed on"}};
    for (const auto& c : cases) {
        FakeFeedServer server;
        Script script;
        script.login_code = c.code;
        script.refusal_text = "Bad key\nfeed_status=connected";
        server.set_script(script);
        Feed feed(10ms);
        feed.run(server.port(), PROTO_MODE::TCP);
        ASSERT_TRUE(feed.wait_ended(3000ms)) << c.why;
        EXPECT_EQ(feed.rc, c.expected) << c.why;
        EXPECT_EQ(feed.status("feed_status"), "failure") << c.why;
        EXPECT_EQ(feed.status("feed_status_code"), std::to_string(c.expected)) << c.why;
        EXPECT_EQ(feed.status("feed_status_message"), "Bad keyfeed_status=connected")
            << "a line break from the service cannot forge a status line";
        EXPECT_FALSE(feed.context->is_ready());
    }
}

TEST(FeedConnection, AnyModeAsksForUdp) {
    struct Case {
        const char* why;
        std::optional<std::int32_t> answer;
        const char* mode;
    };
    const Case cases[] = {{"granted on the same port", 0, "UDP"},
                          {"denied: the link stays on TCP", std::nullopt, "TCP"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeFeedServer server;
        Script script;
        script.udp_switch = c.answer;
        server.set_script(script);
        ReplayedStdout out;
        // The aircraft cannot age out while the machine keeps the network thread.
        ManualClock clock(10ms);
        Feed feed(10ms, on(clock));
        feed.run(server.port(), PROTO_MODE::ANY);
        ASSERT_TRUE(feed.wait_ready());
        EXPECT_EQ(server.events_of(PT_UDP_REQUEST).size(), 1u);
        EXPECT_EQ(feed.status("feed_configured_mode"), "ANY");
        EXPECT_EQ(feed.status("feed_current_mode"), c.mode);
        ASSERT_TRUE(feed.send_second(clock, server, {0x4840D6}));
        EXPECT_EQ(server.events_of(FakeFeedServer::kAircraftData)[0].udp, c.answer.has_value());
        feed.context->stop();
        ASSERT_TRUE(feed.wait_ended(1000ms));
        const std::string text = out.until("disconnected");
        EXPECT_EQ(text.find("switching to UDP denied") != std::string::npos, !c.answer.has_value());
    }
}

TEST(FeedConnection, UdpIsAskedForOnlyWhileFewSyncsFailedAndThreeFailuresEndTheLink) {
    constexpr auto kSecond = 4ms;
    FakeFeedServer server;
    Script failing;
    failing.sync = SyncAnswer::negative;  // every idle ping is answered negatively
    server.set_script(failing);
    ReplayedStdout out;
    // The clock moves on to each ping only once the one before is answered: an answer that a
    // loaded machine brings late never shares its pass with the next ping falling due, so the
    // third failure ends the link before a fourth ping can go out.
    ManualClock clock(kSecond);
    Feed feed(kSecond, [&](BSContext::Seams& seams) { seams.steady_now = clock.seam(); });
    const auto udp_requests = [&] { return server.events_of(PT_UDP_REQUEST).size(); };
    const std::string refused = "[feed][n]syncing stream result: 0\n";

    for (int link = 1; link <= 2; ++link) {
        feed.run(server.port(), PROTO_MODE::ANY);
        ASSERT_TRUE(feed.wait_ready()) << "link " << link;
        for (int ping = 1; ping <= 3; ++ping) {
            const auto syncs = static_cast<std::size_t>(3 * (link - 1) + ping);
            clock.advance(30);
            ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kSync, syncs, 30000ms))
                << "link " << link << ", ping " << ping;
            ASSERT_TRUE(out.wait_count(refused, syncs)) << "link " << link << ", ping " << ping;
        }
        ASSERT_TRUE(feed.wait_ended(30000ms)) << "link " << link;
        EXPECT_EQ(feed.rc, 0);
        EXPECT_EQ(udp_requests(), static_cast<std::size_t>(link)) << "asked with 3 or fewer";
        EXPECT_EQ(feed.context->number_udp_failures(), 3 * link);
    }
    EXPECT_EQ(server.events_of(FakeFeedServer::kSync).size(), 6u) << "three syncs per link";

    // Six failures: the next link stays on TCP; one positive answer makes it ask again.
    server.set_script(Script{});
    feed.run(server.port(), PROTO_MODE::ANY);
    ASSERT_TRUE(feed.wait_ready());
    EXPECT_EQ(udp_requests(), 2u);
    clock.advance(30);
    ASSERT_TRUE(test_support::eventually([&] { return feed.context->number_udp_failures() == 0; },
                                         30000ms));
    feed.context->stop();
    ASSERT_TRUE(feed.wait_ended(1000ms));
    feed.context->start();
    feed.run(server.port(), PROTO_MODE::ANY);
    ASSERT_TRUE(feed.wait_ready());
    EXPECT_EQ(udp_requests(), 3u);
}

TEST(FeedConnection, IdleLinkPingsAndAnUnansweredPingEndsIt) {
    constexpr auto kSecond = 5ms;
    // Enough reads of the clock for far more than 30 passes of the loop.
    constexpr std::uint64_t kManyPasses = 100;
    const std::string answered = "[feed][n]syncing stream result: 1\n";
    struct Case {
        const char* why;
        SyncAnswer answer;
        bool survives;
    };
    const Case cases[] = {
        {"answered pings keep the link", SyncAnswer::positive, true},
        {"a ping unanswered for 30 more idle seconds ends it", SyncAnswer::silent, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeFeedServer server;
        Script script;
        script.sync = c.answer;
        server.set_script(script);
        ReplayedStdout out;
        ManualClock clock(kSecond);
        Feed feed(kSecond, [&](BSContext::Seams& seams) { seams.steady_now = clock.seam(); });
        feed.run(server.port(), PROTO_MODE::TCP);
        ASSERT_TRUE(feed.wait_ready());
        // Idle seconds are seconds of the clock, not passes of the loop.
        clock.advance(29);
        ASSERT_TRUE(clock.hold(kManyPasses));
        EXPECT_TRUE(server.events_of(FakeFeedServer::kSync).empty()) << "30 idle seconds first";
        clock.advance(1);
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kSync, 1, 5000ms));
        if (c.survives) {
            for (std::size_t ping = 2; ping <= 3; ++ping) {
                ASSERT_TRUE(out.wait_count(answered, ping - 1));
                clock.advance(30);
                ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kSync, ping, 5000ms));
            }
            EXPECT_TRUE(feed.context->is_ready());
        } else {
            clock.advance(29);
            ASSERT_TRUE(clock.hold(kManyPasses));
            EXPECT_TRUE(feed.context->is_ready()) << "29 idle seconds after the ping";
            clock.advance(1);
            ASSERT_TRUE(feed.wait_ended(5000ms));
            EXPECT_EQ(server.events_of(FakeFeedServer::kSync).size(), 1u);
        }
    }
}

TEST(FeedConnection, FilterRepliesHoldAircraftBackAndRequestsReportThem) {
    constexpr auto kSecond = 4ms;
    FakeFeedServer server;
    Script script;
    script.filter_reply = {0x111};
    server.set_script(script);
    ReplayedStdout out;
    // The clock moves on only once each second's pass has ended and each reply is taken, so no
    // reply comes too late and nothing held back runs out while the machine keeps this test.
    ManualClock clock(kSecond);
    Feed feed(kSecond, on(clock));
    feed.context->toggle_selective_adsb(true);
    feed.run(server.port(), PROTO_MODE::TCP);
    ASSERT_TRUE(feed.wait_ready());
    const std::string taken = "[feed][i]filtering out 1 overlapping AC (saving bandwidth)\n";
    // At most one request a minute: with the passes of seconds 60 and 120, and three more.
    constexpr std::size_t kRequestEvery = 60;
    for (std::size_t second = 1; second <= 2 * kRequestEvery + 3; ++second) {
        ASSERT_TRUE(feed.send_second(clock, server, {0x111, 0x222})) << "second " << second;
        if (second % kRequestEvery == 0) {
            ASSERT_TRUE(out.wait_count(taken, second / kRequestEvery)) << "second " << second;
        }
    }
    std::vector<std::size_t> frames_before_request;
    std::size_t frames = 0;
    for (const auto& e : server.events()) {
        if (e.type == FakeFeedServer::kFilter) {
            frames_before_request.push_back(frames);
        }
        if (e.type != FakeFeedServer::kAircraftData) {
            continue;
        }
        ++frames;
        if (frames_before_request.empty()) {
            continue;
        }
        // Every frame after the first request leaves once its reply is taken: without 0x111.
        kivo::proto::AC_KIVO_RECEIVER_FRAME frame;
        ASSERT_TRUE(frame.ParseFromArray(e.payload.data(), static_cast<int>(e.payload.size())));
        for (const auto& p : frame.payload()) {
            EXPECT_NE(p.ac().icao24address(), 0x111u) << "frame " << frames;
        }
    }
    EXPECT_EQ(frames_before_request, (std::vector<std::size_t>{kRequestEvery, 2 * kRequestEvery}));
    const auto requests = server.events_of(FakeFeedServer::kFilter);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(requests[0].payload.empty()) << "nothing held back before the first reply";
    EXPECT_EQ(requests[1].payload, net_test::le32(0x01000111)) << "address and position flag";
}

TEST(FeedConnection, UdpTrunkSendsDataOnlyWithoutLogInPingsOrFilters) {
    constexpr auto kSecond = 2ms;
    FakeFeedServer server;
    Feed feed(kSecond);
    feed.context->toggle_selective_adsb(true);
    feed.run(server.port(), PROTO_MODE::UDP_TRUNK, "7");
    ASSERT_TRUE(feed.wait_ready());
    EXPECT_FALSE(feed.context->selective_adsb()) << "trunks have no filter exchange";
    EXPECT_EQ(feed.status("feed_current_mode"), "UDP-TRUNK");
    {
        Traffic traffic(feed, {0x222}, kSecond);
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kAircraftData, 1, 3000ms));
        std::this_thread::sleep_for(120 * kSecond);  // past a sync interval
    }
    std::this_thread::sleep_for(100 * kSecond);  // and past the idle pings
    for (const auto& e : server.events()) {
        EXPECT_EQ(e.type, FakeFeedServer::kAircraftData) << "got packet type " << int(e.type);
        EXPECT_TRUE(e.udp);
    }
}

// 31 pings without a send pass: with self-kill the process ends with status 1. The clock moves
// on to each ping only once the one before is answered, so no answer comes too late on a loaded
// machine.
void run_without_data_until_self_kill(const ReplayedStdout& out,
                                      std::function<void(int)> terminate) {
    OptionStore options({"--self-kill=yes"});
    FakeFeedServer server;
    ManualClock clock(1ms);
    Feed feed(1ms, [&](BSContext::Seams& seams) {
        seams.steady_now = clock.seam();
        if (terminate) {
            seams.terminate_process = terminate;
        }
    });
    feed.run(server.port(), PROTO_MODE::TCP);
    ASSERT_TRUE(feed.wait_ready());
    for (std::size_t ping = 1; ping <= 30; ++ping) {
        clock.advance(30);
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kSync, ping, 30000ms));
        ASSERT_TRUE(out.wait_count("[feed][n]syncing stream result: 1\n", ping));
    }
    clock.advance(30);
    feed.wait_ended(30000ms);
}

TEST(FeedConnection, SelfKillEndsTheProcessAfter31PingsWithoutData) {
    ReplayedStdout out;
    std::atomic<int> status{-1};
    run_without_data_until_self_kill(out, [&](int s) { status = s; });
    EXPECT_EQ(status, 1);
    const std::string text = out.until("terminating!");
    EXPECT_NE(text.find("[feed][n]ping 31\n[feed][n]No input data for 15 minutes, terminating!"),
              std::string::npos)
        << text.substr(text.size() > 300 ? text.size() - 300 : 0);
}

TEST(FeedConnectionDeathTest, SelfKillExitsWithStatusOne) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const ReplayedStdout out;
            run_without_data_until_self_kill(out, {});
        },
        ::testing::ExitedWithCode(1), "");
}

TEST(FeedConnection, ClosedOrResetLinkEndsAtOnce) {
    constexpr auto kSecond = 10ms;
    struct Case {
        const char* why;
        bool reset;
    };
    const Case cases[] = {{"the service closes the link", false},
                          {"the service resets it mid-packet", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        FakeFeedServer server;
        Script script;
        (c.reset ? script.reset_after_data : script.close_after_data) = 2;
        server.set_script(script);
        ReplayedStdout out;
        ManualClock clock(kSecond);
        Feed feed(kSecond, on(clock));
        feed.run(server.port(), PROTO_MODE::TCP);
        ASSERT_TRUE(feed.wait_ready());
        // Feed seconds pass, each once its pass has sent its frame, until the second frame has
        // brought the close; then the clock stands, so the link can end by noticing the close
        // only, never by the next sync time-out (90 s and more).
        for (int second = 1; second <= 2; ++second) {
            ASSERT_TRUE(feed.send_second(clock, server, {0x222})) << "second " << second;
        }
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kClosed, 1, 3000ms));
        ASSERT_TRUE(feed.wait_ended(5000ms));
        EXPECT_EQ(feed.rc, 0);
        EXPECT_NE(out.until("disconnected").find("[feed][n]link lost"), std::string::npos);
    }
}

TEST(FeedConnection, StopEndsALogInOrConnectAtOnce) {
    struct Case {
        const char* why;
        bool black_hole;
        bool outer;  // the process's stop request rather than the context's stop
    };
    const Case cases[] = {{"a service that never says hello", false, false},
                          {"a connect that the network swallows", true, false},
                          {"the process's stop during a silent log-in", false, true}};
    for (const auto& c : cases) {
        FakeFeedServer server;
        Script silent;
        silent.hello = false;
        server.set_script(silent);
        net_test::BlackHole hole;
        kivo::libcommon::StopSignal process;
        // The production waits, but two minutes for the hello, so a log-in the stop does not end
        // outlasts the half minute allowed; no limit of its own for the connect.
        Feed feed(1s, [&](BSContext::Seams& seams) {
            seams.protocol = ProtocolTimeouts{};
            seams.protocol.hello = 120s;
            seams.outer_stop = &process;
        });
        feed.run(c.black_hole ? hole.port : server.port(), PROTO_MODE::TCP);
        std::this_thread::sleep_for(200ms);
        const auto stopped_at = Clock::now();
        if (c.outer) {
            process.request();
        } else {
            feed.context->stop();
        }
        ASSERT_TRUE(feed.wait_ended(60s)) << c.why;
        // Far inside the two minutes the log-in would wait, far beyond what a loaded machine adds.
        EXPECT_LT(Clock::now() - stopped_at, 30s) << c.why;
        EXPECT_LT(feed.rc, 0) << c.why;
    }
}

}  // namespace
