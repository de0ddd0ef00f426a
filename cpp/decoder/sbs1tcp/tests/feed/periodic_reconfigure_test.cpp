// The periodic reconfiguration: its back-off, what it applies when, senders restarted, stops.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <bs/bs_context.h>
#include <libcommon/monitor.h>
#include <libcommon/stop_signal.h>
#include <networking/receiver_ac_sender.h>
#include <sbs1tcp/feed/feed_flags.h>
#include <sbs1tcp/feed/periodic_reconfigure.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>
#include <test_support/fake_feed_server.h>
#include <test_support/fake_http_client.h>
#include <test_support/loopback_http_server.h>
#include <test_support/occurrences.h>
#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>
#include <test_support/watchdog.h>

#include "support/clock_test_fakes.h"

namespace {

using namespace std::chrono_literals;
using kivo::decoder::PeriodicReconfigure;
using kivo::libcommon::HttpResponse;
using test_support::occurrences;

// A stop that does not reach the thread's wait sits out a day's period or a reply a minute
// late; one that does ends long before this, however loaded the machine.
constexpr auto kStopLimit = 30s;

// Hands the thread's requests to a fake the test keeps; the first fetch may be held at a gate.
class ForwardingClient : public kivo::libcommon::ISimpleHttpClient {
public:
    // One condition variable serves both directions: the client announces that it has arrived, the
    // test that the gate is open. The mutex guards both flags.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool closed = false;
        // Set by the first fetch and not cleared again, so it tells that a fetch has reached the
        // gate, not that one is held there now.
        bool waiting = false;
    };

    // Owns neither argument, so both must outlive the client. The factory below makes a new client
    // for each call, and keeping the fake outside lets its queued answers and recorded fetches
    // carry on from one client to the next. A null gate means fetches are not held.
    ForwardingClient(FakeHttpClient& fake, Gate* gate) : m_fake(fake), m_gate(gate) {}
    HttpResponse post(const std::string& url, const unsigned char* data, unsigned size,
                      const std::string& type) override {
        return m_fake.post(url, data, size, type);
    }
    HttpResponse fetch(const std::string& url, std::optional<long> timeout) override {
        // The lock ends with this block, so the fake's fetch runs without it. Arrival is announced
        // before the wait, or the test could not know when to act, and the predicate lets a fetch
        // straight through while the gate is open.
        if (m_gate != nullptr) {
            std::unique_lock lock(m_gate->mutex);
            m_gate->waiting = true;
            m_gate->changed.notify_all();
            m_gate->changed.wait(lock, [this] { return !m_gate->closed; });
        }
        return m_fake.fetch(url, timeout);
    }
    void set_user_agent(const std::string&) override {}

private:
    FakeHttpClient& m_fake;
    Gate* m_gate;
};

// Builds an answer from the members of "feed" and, in top, anything that stands beside it, such as
// "mlat" or "airports".
std::string config(const std::string& feed_members, const std::string& top = {}) {
    return "{\"result\":\"success\",\"feed\":{" + feed_members + "}" +
           (top.empty() ? "" : "," + top) + "}";
}

// Waits until the captured output holds `what` n times; false when the time ran out.
bool wait_for_output(const StdoutCapture& capture, const std::string& what, std::size_t n = 1,
                     std::chrono::milliseconds limit = 5s) {
    return test_support::eventually(
        [&] {
            // Captured output may still sit in the stdio buffer; without the flush at each poll a
            // line already printed could stay unseen until the time runs out.
            std::fflush(stdout);
            // The count covers everything since the capture began, not since the last call, so a
            // caller waiting for a repeated line has to ask for 2, then 3.
            return occurrences(capture.text(), what) >= n;
        },
        limit);
}

// Runs the threads until the output shows `marker`, stops them and returns the whole output.
std::string run_until(PeriodicReconfigure& reconfigure, const std::string& marker) {
    // The capture starts before the threads do, so their first lines are in it.
    const StdoutCapture capture;
    reconfigure.start_thread();
    // EXPECT rather than ASSERT: the threads must still be stopped when the marker does not come,
    // and a function that returns a value cannot use ASSERT.
    EXPECT_TRUE(wait_for_output(capture, marker)) << marker;
    reconfigure.stop_thread();
    // Flushed after the stop, so the returned text also has the lines printed while the threads
    // were ending.
    std::fflush(stdout);
    return capture.text();
}

// A legacy sender over a context of its own, not started.
std::shared_ptr<kivo::networking::ReceiverACSender> new_sender() {
    return std::make_shared<kivo::networking::ReceiverACSender>(
        bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, {}));
}

// The hand-offs of one run, in the order they happened.
struct Recorder {
    // Events are added on the threads under test while the test body reads them, so both sides
    // take this lock.
    std::mutex mutex;
    std::vector<std::string> events;

    void add(std::string event) {
        const std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    // Returns a copy, so the caller can compare it without holding the lock while more events
    // arrive.
    std::vector<std::string> all() {
        const std::lock_guard lock(mutex);
        return events;
    }
};

class PeriodicReconfigureTest : public ::testing::Test {
protected:
    // These flags are process-wide and outlast a test, so a value set by an earlier test would
    // make a later check pass or fail for the wrong reason.
    void SetUp() override {
        for (auto* flag : {&g_feed_ground, &g_feed_nonadsb, &g_feed_mobile,
                           &g_feed_extended_addresses, &g_feed_config_received}) {
            *flag = false;
        }
        g_feed_timing_required = 0;
        kivo::decoder::SetStartMlatForTest(false);
    }

    // Dependencies that record every hand-off and fetch through m_fake, on a clock with a 1 ms
    // second.
    PeriodicReconfigure::Dependencies recording_dependencies(
        ForwardingClient::Gate* gate = nullptr) {
        PeriodicReconfigure::Dependencies dependencies;
        // Clock, fake and recorder are handed over by address and belong to the fixture, so they
        // outlive every PeriodicReconfigure created inside a test body.
        dependencies.clock = &m_clock;
        // The line keeps the argument order: ground flag, latitude, longitude, air range, ground
        // range, altitude, fix count, global flag. Expected texts elsewhere depend on this order.
        dependencies.processing_configure_decoder = [this](bool ground, float lat, float lon,
                                                           float air, float gnd, float alt,
                                                           unsigned fixes, bool global) {
            m_events.add(fmt::format("decoder {} {} {} {} {} {} {} {}", ground, lat, lon, air, gnd,
                                     alt, fixes, global));
        };
        // The node may be null, which is recorded as "mlat none" so that such a call is told apart
        // from no call at all.
        dependencies.mlat_configure = [this](cjsonnode* node) {
            m_events.add(node != nullptr ? fmt::format("mlat {}", node->node_text("host"))
                                         : "mlat none");
        };
        dependencies.add_airport = [this](double lat, double lon) {
            m_events.add(fmt::format("airport {} {}", lat, lon));
        };
        dependencies.commit_airports = [this] { m_events.add("commit"); };
        dependencies.enable_stats = [this](const char* id, char letter, bool start) {
            m_events.add(fmt::format("stats {} {} {}", id, letter, start));
        };
        // The stop signal and the timeout are ignored, as the fake has no network wait to cancel;
        // the test of a fetch that never answers uses the real client for that reason.
        dependencies.make_http_client = [this, gate](const kivo::libcommon::StopSignal&,
                                                     std::chrono::seconds) {
            return std::make_unique<ForwardingClient>(m_fake, gate);
        };
        return dependencies;
    }

    // A pause of 30 seconds takes 30 ms, yet a period of 86400 still lasts 86.4 s, beyond the 5 s
    // that wait_for_output allows. With that period another round can only come from a wake-up;
    // tests that need later rounds without one pass 0.
    TestClock m_clock{1ms};
    FakeHttpClient m_fake;
    Recorder m_events;
};

TEST_F(PeriodicReconfigureTest, BackoffGrowsBy30SecondsUpTo600) {
    // The pause is 30 times the failures, held at 600: 19 gives 570, 20 gives exactly 600, and 21
    // would give 630 but stays at 600, as does 100000.
    const std::pair<std::int64_t, std::int64_t> table[] = {
        {1, 30}, {2, 60}, {3, 90}, {19, 570}, {20, 600}, {21, 600}, {100000, 600},
    };
    for (const auto& [failures, seconds] : table) {
        EXPECT_EQ(PeriodicReconfigure::backoff_seconds(failures), seconds) << failures;
    }

    // A first answer without "feed" and no cache: the failed-on-start pauses, one by one.
    const OptionStore options({"--kivokey=key"});
    // "success" alone is not enough: without a feed object the round counts as failed. As the
    // fallback it answers every fetch, so the failures add up.
    m_fake.fallback = FakeHttpClient::ok(R"({"result":"success"})");
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, recording_dependencies());
    const std::string log = run_until(reconfigure, "Sleeping 120 seconds");
    // Each search begins where the previous line was found, so the pauses must appear in rising
    // order, not merely somewhere in the log.
    std::size_t at = 0;
    for (const char* line :
         {"Failed on start, Sleeping 30 seconds\n", "Failed on start, Sleeping 60 seconds\n",
          "Failed on start, Sleeping 90 seconds\n", "Failed on start, Sleeping 120 seconds\n"}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << log;
    }
    EXPECT_TRUE(m_events.all().empty());
}

TEST_F(PeriodicReconfigureTest, AppliesInOrderOnceThenOnlyWhatChanged) {
    const OptionStore options({"--kivokey=key"});
    kivo::decoder::SetStartMlatForTest(true);
    // Nearly every member differs from its default, so one that is lost on the way shows up. There
    // is no alias, and the fix count of 3 lies below the limit of 8.
    const std::string first = config(
        R"("ground":"1","latitude":"51.5","longitude":"-0.25","range_max_air":"250",)"
        R"("altitude":"80","full_id":"4200000F004F4B49","min_points_relative_decoding":"3",)"
        R"("nonadsb":"1","timestamps":"1","mobile":"1","x-addr":"1","wants_wifi":"2",)"
        R"("stats":"1","feed_id":"77","feed_type":"adsb\r\nkivokey=stolen","server":"h","port":"1")",
        R"("mlat":{"host":"m.example"},"airports":[{"lat":"1.5","lon":"2.5"},{"lat":"3","lon":"4"}])");
    m_fake.answer(FakeHttpClient::ok(first));
    // The period's fetch repeats it.
    m_fake.fallback = FakeHttpClient::ok(first);
    const StdoutCapture capture;
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, recording_dependencies());
    reconfigure.start_thread();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuring decoder\n"));
    // signal_stop() on this signal wakes the thread out of its period and starts another round; it
    // does not end the thread, which takes stop_thread() below.
    reconfigure.signal()->signal_stop();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]decoder config not changed\n"));
    reconfigure.stop_thread();

    // The first line traces the answer: 250 is the given air range, 100 the default ground range,
    // 80 the altitude, and 8 the fix count raised from 3. The airports are committed after the
    // last of them is added, and on the repeat the whole list is handed over again.
    const std::vector<std::string> expected = {
        "decoder true 51.5 -0.25 250 100 80 8 false",
        "mlat m.example",
        "stats 77 F true",
        "airport 1.5 2.5",
        "airport 3 4",
        "commit",
        // The repeat: no decoder call, the statistics configured but not started.
        "mlat m.example",
        "stats 77 F false",
        "airport 1.5 2.5",
        "airport 3 4",
        "commit",
    };
    EXPECT_EQ(m_events.all(), expected);
    EXPECT_TRUE(g_feed_ground && g_feed_nonadsb && g_feed_mobile && g_feed_extended_addresses);
    EXPECT_EQ(g_feed_timing_required.load(), 1);
    EXPECT_TRUE(g_feed_config_received);
    auto& status = Monitor::instance().impl;
    // The answer has no alias, so the name fits full_id instead: 4200000F004F4B49 has 0F, which is
    // 15, and its lowest bytes 49, 4B and 4F read as I, K and O.
    EXPECT_EQ(status.get("feed_alias"), "F-IKO15");
    // CR and LF are dropped and the two halves joined, so text from the answer cannot begin a
    // kivokey line of its own in the status file.
    EXPECT_EQ(status.get("feed_type"), "adsbkivokey=stolen");
    EXPECT_EQ(status.get("feed_legacy_id"), "77");
    EXPECT_EQ(status.get("wifi_allowed"), "2");
}

// Services write every character beyond ASCII as an escape; the owner reads the character.
TEST_F(PeriodicReconfigureTest, AnEscapedFeedTypeReachesTheStatusFileAsUtf8) {
    ScratchDir dir;
    const std::string path = dir.file("status.txt");
    auto& monitor = Monitor::instance().impl;
    ASSERT_TRUE(monitor.open(path));
    const OptionStore options({"--kivokey=key"});
    m_fake.fallback = FakeHttpClient::ok(config(R"("server":"h","feed_type":"\u00fc\u0085")"));
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, recording_dependencies());
    run_until(reconfigure, "[feed][i]configuring decoder\n");
    // Written once the threads have stopped, so the file holds the values of the finished run.
    // U+00FC appears as its UTF-8 bytes C3 BC, while the two bytes of U+0085 appear as readable \x
    // text.
    monitor.write(true);
    const std::string file = read_file(path);
    monitor.open("");  // back to no file, as before the test (it says so on stderr)
    // U+0085 is a C1 control: it stays inert.
    EXPECT_NE(file.find("\nfeed_type=\xc3\xbc\\xC2\\x85\n"), std::string::npos) << file;
}

TEST_F(PeriodicReconfigureTest, OptionsKeepStatisticsOffAndNetHostDisabledEndsTheThread) {
    const OptionStore options({"--kivokey=key", "--no-stats", "--net-host=disabled"});
    m_fake.fallback = FakeHttpClient::ok(
        config(R"("stats":"1","server":"h","port":"1")", R"("airports":[{"lat":"1","lon":"2"}])"));
    // A real sender and a period of 0: were the thread to go on, it would fetch again and could
    // restart the sender, and the checks below would see both.
    PeriodicReconfigure reconfigure(new_sender(), 0, 600, recording_dependencies());
    const std::string log = run_until(reconfigure, "[feed][x]Feeding thread terminated\n");
    EXPECT_NE(log.find("[feed][i]Network disabled by --net-host=disabled\n"), std::string::npos);
    EXPECT_EQ(log.find("configuration changed"), std::string::npos) << log;
    // Neither statistics nor airports: the thread ended at the servers.
    EXPECT_EQ(m_events.all(), std::vector<std::string>{"decoder false 0 0 350 100 0 8 false"});
    // Ending at the servers leaves this unset, so it does not mean merely that an answer was
    // parsed.
    EXPECT_FALSE(g_feed_config_received);
    EXPECT_EQ(m_fake.fetches().size(), 1u);
}

TEST_F(PeriodicReconfigureTest, AfterAnAppliedConfigurationAFailureWaits30Seconds) {
    const OptionStore options({"--kivokey=key"});
    // The answers are used in order: one good configuration, two replies with status 500, then the
    // fallback for whatever follows.
    m_fake.answer(FakeHttpClient::ok(config(R"("server":"h")")));
    m_fake.answer({CURLE_OK, 500, ""});
    m_fake.answer({CURLE_OK, 500, ""});
    m_fake.fallback = FakeHttpClient::ok(config(R"("server":"h")"));
    PeriodicReconfigure reconfigure(nullptr, 0, 600, recording_dependencies());
    // Two failures in a row after the good answer are counted from one again: 30 seconds, then 60.
    const std::string log = run_until(reconfigure, "[feed][i]Failed, Sleeping 60 seconds\n");
    EXPECT_NE(log.find("[feed][i]Failed, Sleeping 30 seconds\n"), std::string::npos);
    // The wording "on start" belongs to failures before a configuration was applied, and here the
    // first answer already was.
    EXPECT_EQ(log.find("Failed on start"), std::string::npos);
}

TEST_F(PeriodicReconfigureTest, MalformedAnswerLeavesThePreviousConfiguration) {
    const OptionStore options({"--kivokey=key"});
    // The later answer's feed members, and the cause its line names.
    const struct {
        std::string members;
        const char* cause;
    } later[] = {
        {R"("server":"h\nkivokey=FORGED")", "feed.server is not a valid host name or address"},
        {R"("server":"h","alias":")" + std::string(65, 'a') + "\"",
         "feed.alias longer than 64 bytes"},
        {R"("server":"h","port":"65536")", "feed.port above 65535"},
        {R"("server":"h","ground":"1.0")", "feed.ground is not an unsigned whole number"},
        {R"("server":"h","server_alt":[{"server":"h"},{"server":"h","port":"x"}])",
         "feed.server_alt[1].port is not an unsigned whole number"},
    };
    for (const auto& [members, cause] : later) {
        // Cut to 40 characters because one row carries an alias of 65.
        SCOPED_TRACE(members.substr(0, 40));
        // Cleared without the lock, which works because the previous row's threads were stopped in
        // run_until and no one else is adding events.
        m_events.events.clear();
        // Queued afresh for each row, since the previous run used its own up. Every row so begins
        // with an applied configuration that the bad answer could damage.
        m_fake.answer(FakeHttpClient::ok(config(R"("server":"h","feed_type":"first")")));
        // "second" and latitude 2 are valid in themselves. Were the answer applied up to its bad
        // member, they would show in the status or in another decoder line.
        m_fake.fallback =
            FakeHttpClient::ok(config(members + R"(,"feed_type":"second","latitude":"2")"));
        PeriodicReconfigure reconfigure(nullptr, 0, 600, recording_dependencies());
        const std::string log = run_until(reconfigure, "[feed][i]Failed, Sleeping 30 seconds\n");
        EXPECT_NE(log.find("[feed][e]Malformed answer: " + std::string(cause) + "\n"),
                  std::string::npos)
            << log;
        // The cause names the member and not its value, so a line break inside the host cannot
        // open a new line in the log.
        EXPECT_EQ(log.find("\nkivokey=FORGED"), std::string::npos) << log;
        // A single call, with latitude 0: had the later answer got through, a second line with
        // latitude 2 would follow.
        EXPECT_EQ(m_events.all(), std::vector<std::string>{"decoder false 0 0 350 100 0 8 false"});
        EXPECT_EQ(Monitor::instance().impl.get("feed_type"), "first");
        EXPECT_EQ(Monitor::instance().impl.get("feed_last_config_result"), "error");
    }
}

TEST_F(PeriodicReconfigureTest, SenderRestartsOnlyWhenChangedOrNotReady) {
    // Declared before the sender and the reconfiguration, so it is destroyed after them and their
    // connection has a peer until the end.
    feed_test::FakeFeedServer server;
    const std::string live =
        config(R"("server":"127.0.0.1","port":")" + std::to_string(server.port()) +
               R"(","protocol":"tcp","alias":"A","skey":"k")");
    const OptionStore options({"--kivokey=key"});
    m_fake.fallback = FakeHttpClient::ok(live);
    const auto sender = new_sender();
    const StdoutCapture capture;
    PeriodicReconfigure reconfigure(sender, 86400, 600, recording_dependencies());
    reconfigure.start_thread();
    // The first start is reported as a change as well, so the counts asked for below begin with
    // this line.
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuration changed\n"));
    // The log line does not wait for the login, so readiness is polled. The ASSERT that follows
    // turns a timeout into a failure; without a ready sender the next round would restart it.
    test_support::eventually([&] { return sender->is_ready(); }, 5s);
    ASSERT_TRUE(sender->is_ready());

    // The same configuration with the sender ready leaves the connection alone.
    reconfigure.signal()->signal_stop();
    ASSERT_TRUE(wait_for_output(capture, "[feed][d]configuration not changed\n"));
    // Readiness and equal settings together leave the connection alone, so the server has still
    // seen one session.
    EXPECT_EQ(server.sessions(), 1);

    // Another feed name restarts it: a second session.
    m_fake.fallback = FakeHttpClient::ok(config(R"("server":"127.0.0.1","port":")" +
                                                std::to_string(server.port()) +
                                                R"(","protocol":"tcp","alias":"B","skey":"k")"));
    // The wake-up comes after the new answer is in place; the other way round the thread could
    // fetch the old one.
    reconfigure.signal()->signal_stop();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuration changed\n", 2));
    EXPECT_TRUE(server.wait_for_count(feed_test::FakeFeedServer::kLoggedIn, 2, 5000ms));

    // A server nobody answers: the sender is never ready, so the same settings restart it.
    std::uint16_t closed_port = 0;
    ::close(listen_on_loopback(closed_port));
    // The port was bound only to find a free number and then closed, so connections to it are
    // refused. This answer also lacks the alias and key, which makes it a change in its own right
    // and accounts for the third restart.
    m_fake.fallback = FakeHttpClient::ok(
        config(R"("server":"127.0.0.1","port":")" + std::to_string(closed_port) + R"(")"));
    reconfigure.signal()->signal_stop();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuration changed\n", 3));
    // Nothing differs this time, so the fourth restart can only come from the sender not being
    // ready.
    reconfigure.signal()->signal_stop();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuration changed\n", 4));
    std::fflush(stdout);
    // Over all five rounds just the second left the sender alone.
    EXPECT_EQ(occurrences(capture.text(), "[feed][d]configuration not changed\n"), 1u);
    within(kStopLimit, [&] { reconfigure.stop_thread(); });
}

TEST_F(PeriodicReconfigureTest, AWakeUpWhileFetchingEndsTheNextWaitAtOnce) {
    const OptionStore options({"--kivokey=key"});
    m_fake.fallback = FakeHttpClient::ok(config(R"("server":"h")"));
    // Declared before the reconfiguration because the client on its thread holds a pointer to it;
    // the gate must still exist when that thread ends.
    ForwardingClient::Gate gate;
    gate.closed = true;
    const StdoutCapture capture;
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, recording_dependencies(&gate));
    reconfigure.start_thread();
    {
        std::unique_lock lock(gate.mutex);
        // Without waiting for the fetch to arrive, the wake-up could come before the round had
        // begun and would prove nothing about one sent during a fetch.
        ASSERT_TRUE(gate.changed.wait_for(lock, 5s, [&] { return gate.waiting; }));
    }
    // The sender gives up while the configuration is still on its way.
    reconfigure.signal()->signal_stop();
    {
        // Changed under the mutex, or the change could fall between the client's check of the flag
        // and its going to sleep, and the notification would be lost.
        const std::lock_guard lock(gate.mutex);
        gate.closed = false;
    }
    gate.changed.notify_all();
    // The period is 86.4 s on this clock, so a second fetch within 5 s shows that the wake-up was
    // kept through the fetch and used by the next wait.
    ASSERT_TRUE(wait_for_output(capture, "[feed][d]Fetching configuration\n", 2));
    reconfigure.stop_thread();
    EXPECT_GE(m_fake.fetches().size(), 2u);
}

TEST_F(PeriodicReconfigureTest, StopCancelsAFetchThatNeverAnswers) {
    LoopbackHttpServer service([](const LoopbackHttpServer::Request&) {
        auto reply = LoopbackHttpServer::answer(200, config(""));
        // Longer than kStopLimit, so a stop that merely waited for the reply would take 60 s and
        // miss the limit of 30 s.
        reply.delay = 60s;
        return reply;
    });
    // With an empty path the port is whatever follows the last colon of the URL. It is handed over
    // through the environment, which must be set before the thread makes its request.
    const std::string port = service.url("").substr(service.url("").rfind(':') + 1);
    ::setenv("KIVOAUTHIP", "127.0.0.1", 1);
    ::setenv("KIVOAUTHPORT", port.c_str(), 1);
    const OptionStore options({"--kivokey=key", "--use-http=yes"});
    PeriodicReconfigure::Dependencies dependencies;
    dependencies.make_http_client =
        &kivo::decoder::make_feed_configuration_client;  // the real client
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, dependencies);
    reconfigure.start_thread();
    // The stop should meet a request already under way, so the test first waits for the service to
    // have received it.
    test_support::eventually([&] { return !service.requests().empty(); }, 5s);
    ASSERT_EQ(service.requests().size(), 1u);
    // rfind with position 0 tests for a prefix only, leaving the rest of the query open, as it
    // depends on the machine.
    EXPECT_EQ(service.requests()[0].path.rfind("/key.php?key=key&version=250&system=", 0), 0u)
        << service.requests()[0].path;
    within(kStopLimit, [&] { reconfigure.stop_thread(); });
    ::unsetenv("KIVOAUTHIP");
    ::unsetenv("KIVOAUTHPORT");
}

TEST_F(PeriodicReconfigureTest, StopIsSafeWithoutStartTwiceAndFollowsTheOuterStop) {
    {
        const StdoutCapture idle_capture;
        // Never started, so both stops find no thread to join; the empty output proves that no
        // closing line is printed for one that never ran.
        PeriodicReconfigure idle(nullptr, 86400, 600, recording_dependencies());
        idle.stop_thread();
        idle.stop_thread();
        std::fflush(stdout);
        EXPECT_EQ(idle_capture.text(), "") << "a stop without a start ends no thread";
    }
    EXPECT_TRUE(m_fake.fetches().empty());
    const OptionStore options({"--kivokey=key"});
    m_fake.fallback = FakeHttpClient::ok(config(R"("server":"h")"));
    // Declared before the reconfiguration, which keeps only its address, so it is still there when
    // the thread is joined.
    kivo::libcommon::StopSignal outer;
    auto dependencies = recording_dependencies();
    dependencies.outer_stop = &outer;
    const StdoutCapture capture;
    PeriodicReconfigure reconfigure(nullptr, 86400, 600, dependencies);
    reconfigure.start_thread();
    ASSERT_TRUE(wait_for_output(capture, "[feed][i]configuring decoder\n"));
    // The process-wide stop alone ends the wait for the next wake-up.
    outer.request();
    // No stop_thread() has been called yet, so the line can only come from the outer stop reaching
    // a wait of 86.4 s.
    EXPECT_TRUE(wait_for_output(capture, "[feed][x]Feeding thread terminated\n"));
    // The thread has already ended by itself. The first call still has to clean up after it, and
    // the second has to find nothing left to do.
    within(kStopLimit, [&] {
        reconfigure.stop_thread();
        reconfigure.stop_thread();
    });
    // A configuration that arrives after the stop starts nothing.
    reconfigure.start_thread();
    reconfigure.stop_thread();
    // Only the round before the stop fetched: a start after a stop does not bring the thread back,
    // so an instance is good for one run.
    EXPECT_EQ(m_fake.fetches().size(), 1u);
}

}  // namespace
