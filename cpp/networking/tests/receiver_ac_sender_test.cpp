// The legacy sender: its settings, the server list, the attempts and the stop.
#include <gtest/gtest.h>

#include <networking/receiver_ac_sender.h>

#include <test_support/capture_stdout.h>
#include <test_support/fake_feed_server.h>
#include <test_support/logged_by.h>
#include "sender_test_support.h"

namespace {

using namespace std::chrono_literals;
using feed_test::FakeFeedServer;
using feed_test::Script;
using kivo::libcommon::RadarId;
using kivo::networking::ACServer;
using kivo::networking::ReceiverACSender;
using sender_test::Clock;
using sender_test::CountingSignal;
using sender_test::SenderUnderTest;

// Equality and ordering both look at port and host together: the order compares ports first and
// hosts only when the ports match, so "z.example" on port 1 sorts ahead of "a.example" on port 2.
TEST(ACServer, EqualityAndTheOrderOfTrying) {
    EXPECT_EQ(ACServer("a.example", 1), ACServer("a.example", 1));
    EXPECT_NE(ACServer("a.example", 1), ACServer("a.example", 2));
    EXPECT_NE(ACServer("a.example", 1), ACServer("b.example", 1));
    EXPECT_LT(ACServer("z.example", 1), ACServer("a.example", 2)) << "port first";
    EXPECT_LT(ACServer("a.example", 1), ACServer("b.example", 1)) << "then the host";
    // The longest host name fits whole; anything longer is cut and stays terminated.
    const std::string longest(253, 'h');
    EXPECT_EQ(ACServer(longest, 1).host_name(), longest);
    // 253 + 2 characters go in and the first 253 come out.
    EXPECT_EQ(ACServer(longest + "hh", 1).host_name(), longest);
    // The comparison sees the cut name, so two hosts that differ only past the 253rd character
    // count as the same server.
    EXPECT_EQ(ACServer(longest + "hh", 1), ACServer(longest, 1));
}

// Configures one sender, then asks is_same_config about variants of that configuration, changing
// one thing per row to show that each of them counts by itself.
TEST(ReceiverACSender, SameConfigurationComparesServersAsAMultiset) {
    SenderUnderTest s(1s);
    // "a":1 stands in the list twice on purpose. It makes the multiset rule visible, since
    // comparing plain sets would ignore how often a server is listed.
    const std::vector<ACServer> servers{{"a", 1}, {"b", 2}, {"a", 1}};
    // A copy is passed because the table below still needs the original list.
    s.sender->configure(std::vector<ACServer>(servers), "alias", "key", 5, 2, 15, true,
                        PROTO_MODE::ANY, true, RadarId(0x77));
    struct Case {
        const char* why;
        std::vector<ACServer> servers;
        std::string name = "alias";
        std::string key = "key";
        std::int64_t interval = 5;
        bool metadata = true;
        PROTO_MODE mode = PROTO_MODE::ANY;
        std::uint64_t radar = 0x77;
        bool same;
    };
    // The two rows with altered servers catch different shortcuts. {a, b, b} has the same length
    // and the same distinct servers as {a, b, a}, so only counting duplicates tells them apart;
    // {a, b} has the same distinct servers but is one entry shorter.
    const Case cases[] = {
        {"the same", servers, "alias", "key", 5, true, PROTO_MODE::ANY, 0x77, true},
        {"another order",
         {{"b", 2}, {"a", 1}, {"a", 1}},
         "alias",
         "key",
         5,
         true,
         PROTO_MODE::ANY,
         0x77,
         true},
        {"a server once less",
         {{"a", 1}, {"b", 2}, {"b", 2}},
         "alias",
         "key",
         5,
         true,
         PROTO_MODE::ANY,
         0x77,
         false},
        {"a server missing",
         {{"a", 1}, {"b", 2}},
         "alias",
         "key",
         5,
         true,
         PROTO_MODE::ANY,
         0x77,
         false},
        {"another key", servers, "alias", "other", 5, true, PROTO_MODE::ANY, 0x77, false},
        {"another name", servers, "x", "key", 5, true, PROTO_MODE::ANY, 0x77, false},
        {"another interval", servers, "alias", "key", 6, true, PROTO_MODE::ANY, 0x77, false},
        {"metadata off", servers, "alias", "key", 5, false, PROTO_MODE::ANY, 0x77, false},
        {"another mode", servers, "alias", "key", 5, true, PROTO_MODE::TCP, 0x77, false},
        {"another radar id", servers, "alias", "key", 5, true, PROTO_MODE::ANY, 0x78, false},
    };
    // The arguments 2, 15 and the filtering flag stay as configured in every row, so a difference
    // in the result comes from the field the row names.
    for (const auto& c : cases) {
        EXPECT_EQ(s.sender->is_same_config(c.servers, c.name, c.key, c.interval, 2, 15, c.metadata,
                                           c.mode, true, RadarId(c.radar)),
                  c.same)
            << c.why;
    }
}

TEST(ReceiverACSender, ConfigureSetsTheContextAndLogsWithoutTheKey) {
    SenderUnderTest s(1s);
    // Runs the call with its log output captured, so that the text and the context can both be
    // checked against the same arguments.
    const std::string first = logged_by([&] {
        s.sender->configure({{"h1", 1}, {"h2", 2}}, "alias", "secret-key", 10, 2, 15, true,
                            PROTO_MODE::ANY, true, RadarId(0x4142));
    });
    EXPECT_NE(first.find("Configured ReceiverACSender: h1:1,h2:2, feed: alias, send_interval: "
                         "10s/2s, max age: 15s, send metadata: true, mode: 3, filtering: true"),
              std::string::npos)
        << first;
    // The search above has shown that the configuration line was captured, so the key's absence
    // here is not merely the result of an empty log.
    EXPECT_EQ(first.find("secret-key"), std::string::npos);
    EXPECT_EQ(s.context->interval(), 10);
    EXPECT_EQ(s.context->ground_interval(), 2);
    EXPECT_EQ(s.context->max_age(), 15);
    EXPECT_TRUE(s.context->selective_adsb());
    EXPECT_EQ(s.context->radar_id(), 0x4142u);

    // Configures the same sender and context again with metadata and filtering both off, to see
    // which settings follow the new call and which persist.
    const std::string second = logged_by([&] {
        s.sender->configure({{"h1", 1}}, "alias", "secret-key", 10, 2, 15, false, PROTO_MODE::TCP,
                            false, RadarId(0x4142));
    });
    // The log reports the value asked for, false, while the context still answers true; filtering,
    // in contrast, does switch back off.
    EXPECT_NE(second.find("send metadata: false"), std::string::npos);
    EXPECT_TRUE(s.context->metadata()) << "the context keeps metadata once on";
    EXPECT_FALSE(s.context->selective_adsb());
}

TEST(ReceiverACSender, StartWithoutServersThrowsAndStopWithoutStartOnlyLogs) {
    SenderUnderTest s(1s);
    EXPECT_THROW(s.sender->start_thread(nullptr), kivo::networking::ReceiverACSenderError);
    // Set before the capture starts so that debug messages appear in the captured text.
    kivo::libcommon::ConsoleLogger::get_instance().set_level(spdlog::level::debug);
    const std::string log = logged_by([&] {
        s.sender->stop_thread();
        s.sender->stop_thread();
    });
    EXPECT_NE(log.find("Stop called on non-running network thread for feed"), std::string::npos);
    // Without this message no thread was joined: both stops went down the path for a sender that
    // is not running.
    EXPECT_EQ(log.find("Joined network thread"), std::string::npos);
}

TEST(ReceiverACSender, BackoffAddsZeroToFourSeconds) {
    // A fixed seed repeats the same generator sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 generator(7);
    for (const std::int64_t base : {5, 10, 15, 20, 25}) {
        std::set<std::int64_t> seen;
        // With 200 draws over five equally likely values, the chance of missing any one of them is
        // negligible, which lets the test demand the exact set and not just a range.
        for (int i = 0; i < 200; ++i) {
            seen.insert(kivo::networking::detail::backoff_seconds(base, generator));
        }
        EXPECT_EQ(seen, (std::set<std::int64_t>{base, base + 1, base + 2, base + 3, base + 4}))
            << "every value from " << base << " to " << base + 4 << ", no other";
    }
}

// Three services that accept and never say hello, so each attempt fails on its own.
struct ThreeSilentServers {
    // The index in this array is the server's identity in attempts(), and list() hands the servers
    // over in the same order.
    FakeFeedServer servers[3];
    ThreeSilentServers() {
        Script silent;
        silent.hello = false;
        for (auto& s : servers) {
            s.set_script(silent);
        }
    }
    std::vector<ACServer> list() {
        return {{"127.0.0.1", servers[0].port()},
                {"127.0.0.1", servers[1].port()},
                {"127.0.0.1", servers[2].port()}};
    }
    // The servers in the order they were tried.
    std::vector<int> attempts() {
        // The time comes first in the pair, so the default pair ordering sorts by the moment of
        // acceptance.
        std::vector<std::pair<Clock::time_point, int>> starts;
        for (int i = 0; i < 3; ++i) {
            // Each accepted connection adds an entry, so a server tried twice appears twice in the
            // result.
            for (const auto& e : servers[i].events_of(FakeFeedServer::kAccepted)) {
                starts.push_back({e.at, i});
            }
        }
        std::sort(starts.begin(), starts.end());
        std::vector<int> order;
        for (const auto& s : starts) {
            order.push_back(s.second);
        }
        return order;
    }
};

TEST(ReceiverACSender, FiveAttemptsRotateThroughTheServersThenSignal) {
    // At 4 ms per feed second the shortest waits add up to 5 + 10 + 15 + 20 + 25 = 75 feed
    // seconds, or 300 ms, and the longest to 95, or 380 ms.
    constexpr auto kSecond = 4ms;
    ThreeSilentServers three;
    // Shortens the wait for a hello that never comes. Five such waits of 40 ms add about 200 ms,
    // which keeps the whole run well inside the 5000 ms limit below.
    SenderUnderTest s(kSecond, [](bs::BSContext::Seams& seams) { seams.protocol.hello = 40ms; });
    s.configure(three.list());
    auto signal = std::make_shared<CountingSignal>();
    // Taken before the thread starts, so the measured span cannot come out shorter than the waits
    // it contains.
    const auto start = Clock::now();
    s.sender->start_thread(signal);
    ASSERT_TRUE(signal->wait_for(1, 5000ms));
    // Waits of 5-9, 10-14, 15-19, 20-24 and 25-29 feed seconds after the five attempts.
    EXPECT_GE(signal->at() - start, 75 * kSecond);
    // Stopping first means that no further attempt or signal can arrive while the results are
    // read.
    s.sender->stop_thread();
    EXPECT_EQ(signal->count(), 1);
    // Five attempts over three servers wrap round after the third, giving 0, 1, 2 and then 0, 1
    // again.
    EXPECT_EQ(three.attempts(), (std::vector<int>{0, 1, 2, 0, 1}));
}

TEST(ReceiverACSender, RefusedLogInPausesThenSignalsWithoutTryingOthers) {
    constexpr auto kSecond = 4ms;
    ThreeSilentServers three;
    Script refusing;
    refusing.login_code = -4;
    // Replaces the silent script of the first server only. This one does say hello, so the attempt
    // gets as far as the log-in and is refused there.
    three.servers[0].set_script(refusing);
    SenderUnderTest s(kSecond);
    s.configure(three.list());
    auto signal = std::make_shared<CountingSignal>();
    const auto start = Clock::now();
    s.sender->start_thread(signal);
    ASSERT_TRUE(signal->wait_for(1, 5000ms));
    // 60 feed seconds of 4 ms are 240 ms.
    EXPECT_GE(signal->at() - start, 60 * kSecond) << "the 60 s pause";
    // The other two servers stay silent but reachable, so a sender that moved on after the refusal
    // would leave a session on one of them.
    EXPECT_EQ(three.servers[1].sessions() + three.servers[2].sessions(), 0);
}

TEST(ReceiverACSender, StopEndsTheWaitsAtOnceAndIsNotSignalled) {
    // Seconds of ten, so a 5-9 s wait the stop does not end lasts close to a minute or more.
    ThreeSilentServers three;
    // The 5-9 s wait becomes 50-90 real seconds, so the 30 s limit below can only be met if the
    // stop interrupts it.
    SenderUnderTest s(10s, [](bs::BSContext::Seams& seams) { seams.protocol.hello = 50ms; });
    s.configure(three.list());
    auto signal = std::make_shared<CountingSignal>();
    s.sender->start_thread(signal);
    ASSERT_TRUE(three.servers[0].wait_for_count(FakeFeedServer::kAccepted, 1, 30000ms));
    std::this_thread::sleep_for(200ms);  // past the 50 ms hello wait: inside the 5-9 s wait
    const auto stopped_at = Clock::now();
    s.sender->stop_thread();
    // Far inside the wait, far beyond what a loaded machine adds to a prompt stop.
    EXPECT_LT(Clock::now() - stopped_at, 30s);
    EXPECT_EQ(signal->count(), 0) << "the side that stopped it needs no telling";
    s.sender->stop_thread();  // twice is harmless
}

TEST(ReceiverACSender, ProcessStopEndsTheNetworkThreadWithoutSignal) {
    ThreeSilentServers three;
    // Declared before the context and the sender, which are given its address, so that it is
    // destroyed after them.
    kivo::libcommon::StopSignal process;
    auto context = bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, [&] {
        auto seams = feed_test::scaled_seams(1s);
        seams.protocol.hello = 50ms;
        // The context and the sender each have their own seams, and both must point to the same
        // stop signal for one request to reach the two of them.
        seams.outer_stop = &process;
        return seams;
    }());
    ReceiverACSender::Seams seams;
    seams.outer_stop = &process;
    ReceiverACSender sender(context, seams);
    sender.configure({{"127.0.0.1", three.servers[0].port()}}, "alias", "key", 1, 1, 15, false,
                     PROTO_MODE::TCP, false, RadarId(1));
    auto signal = std::make_shared<CountingSignal>();
    sender.start_thread(signal);
    ASSERT_TRUE(three.servers[0].wait_for_count(FakeFeedServer::kAccepted, 1, 3000ms));
    std::this_thread::sleep_for(200ms);  // inside the 5-9 s wait
    // Captured from before the request, so a thread that ends at once is not missed.
    StdoutCapture capture;
    // Only the process-wide signal is raised here; stop_thread is left until the thread has
    // reported its own exit.
    process.request();
    const std::string log = capture.until("Exited network thread for feed alias");
    EXPECT_NE(log.find("Exited network thread for feed alias"), std::string::npos)
        << "the thread ended without a stop_thread";
    sender.stop_thread();
    EXPECT_EQ(signal->count(), 0);
}

TEST(ReceiverACSender, AnErrorInsideAConnectionEndsItAndTheThreadGoesOn) {
    constexpr auto kSecond = 4ms;
    FakeFeedServer server;
    // Atomic because the test sets it while the sender's network thread may be reading the clock.
    std::atomic<bool> fail_next{false};
    SenderUnderTest s(kSecond, [&](bs::BSContext::Seams& seams) {
        // Keeps the original time source, which the replacement calls whenever it is not told to
        // fail.
        auto clock = seams.time_source;
        seams.time_source = [clock, &fail_next] {
            // The exchange clears the flag as it reads it, so exactly one clock reading throws and
            // the next connection finds a working clock.
            if (fail_next.exchange(false)) {
                throw std::runtime_error("clock broke");
            }
            return clock();
        };
    });
    s.configure({{"127.0.0.1", server.port()}});
    const std::string log = logged_by([&] {
        s.sender->start_thread(nullptr);
        // A failed ASSERT inside this lambda leaves the lambda only, not the test, and so skips
        // the stop at its end.
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kLoggedIn, 1, 3000ms));
        ASSERT_TRUE(sender_test::wait_ready(*s.sender, 3000ms));
        // Armed only after the log-in and once the sender is ready, so the error strikes an
        // established connection and not the connecting phase.
        fail_next = true;
        s.sender->push_pb_payload(feed_test::payload(0x222, 0));
        std::this_thread::sleep_for(2 * kSecond);
        s.sender->push_pb_payload(feed_test::payload(0x222, 0));
        // A second log-in needs a second connection, which shows that the thread outlived the
        // exception.
        ASSERT_TRUE(server.wait_for_count(FakeFeedServer::kLoggedIn, 2, 3000ms))
            << "a new connection after the error";
        s.sender->stop_thread();
    });
    // The exception's own text ties the reconnection to the injected error and rules out a drop
    // for some other reason.
    EXPECT_NE(log.find("connection ended by an error: clock broke"), std::string::npos) << log;
}

}  // namespace
