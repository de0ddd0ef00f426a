// Faults of the service, each followed until the feed works again on the attempt rule's own
// timings, without a restart: the service closes the link, resets it mid-packet, stops
// answering, refuses the log-in, or its name stops resolving.
//
// The feed second lasts KIVO_FEED_DRILL_UNIT_MS milliseconds (each test picks its own, long
// enough that half a second of scheduling on a loaded machine is a few feed seconds against
// what it tells apart); with 1000 the drill runs on the real timings and reports the recovery
// times and the CPU used meanwhile.
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include <libcommon/dns_resolve.h>
#include <networking/receiver_ac_sender.h>

#include <test_support/fake_feed_server.h>
#include "sender_test_support.h"

namespace {

using namespace std::chrono_literals;
using feed_test::FakeFeedServer;
using feed_test::Script;
using sender_test::Clock;

Clock::duration drill_unit(std::chrono::milliseconds otherwise) {
    const char* text = std::getenv("KIVO_FEED_DRILL_UNIT_MS");
    const long ms = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return ms > 0 ? std::chrono::milliseconds(ms) : otherwise;
}

// How long a test waits for a step of the feed (it ends at the step).
constexpr auto kStepWait = 30000ms;

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// What the feed-configuration side does when the sender gives up: start it again.
class Restarter : public kivo::networking::IACSenderSignal {
public:
    explicit Restarter(kivo::networking::ReceiverACSender& sender) : m_sender(sender) {
        m_thread = std::thread([this] { run(); });
    }
    ~Restarter() override {
        {
            const std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void signal_stop() override {
        const std::lock_guard lock(m_mutex);
        m_signalled = true;
        m_wake.notify_all();
    }
    std::shared_ptr<Restarter> self;  // handed to start_thread

private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_signalled || m_done; });
            if (m_done) {
                return;
            }
            m_signalled = false;
            lock.unlock();
            m_sender.stop_thread();
            m_sender.start_thread(self);
            lock.lock();
        }
    }

    kivo::networking::ReceiverACSender& m_sender;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_signalled = false;
    bool m_done = false;
    std::thread m_thread;
};

// A working feed: one aircraft every feed second through the sender, as the processing thread
// hands them over while the sender is ready.
struct WorkingFeed {
    Clock::duration unit;
    // What the scheduling of a loaded machine may add to a recovery.
    Clock::duration load_allowance = 500ms;
    FakeFeedServer server;
    sender_test::SenderUnderTest s{unit, [this](bs::BSContext::Seams& seams) {
                                       if (unit >= 1s) {
                                           seams.protocol = ProtocolTimeouts{};
                                       }
                                   }};
    std::shared_ptr<Restarter> restarter;
    std::atomic<bool> on{true};
    std::thread traffic;

    // `first` is how the server treats the sender from its first packet on: set before the
    // sender starts, so no packet can arrive ahead of it.
    WorkingFeed(const std::string& host, Clock::duration feed_unit, Script first = {})
        : unit(feed_unit) {
        server.set_script(std::move(first));
        s.configure({{host, server.port()}});
        restarter = std::make_shared<Restarter>(*s.sender);
        restarter->self = restarter;
        s.sender->start_thread(restarter);
        traffic = std::thread([this] {
            while (on) {
                if (s.sender->is_ready()) {
                    s.sender->push_pb_payload(
                        feed_test::payload(0x4840D6, s.context->now_seconds() * 1000));
                }
                std::this_thread::sleep_for(unit);
            }
        });
    }
    ~WorkingFeed() {
        on = false;
        traffic.join();
        s.sender->stop_thread();
        restarter->self.reset();
    }

    bool data_in_session_after(int session, Clock::duration limit) {
        return server.wait_until(
            [&](const std::vector<feed_test::Event>& all) {
                for (const auto& e : all) {
                    if (e.type == FakeFeedServer::kAircraftData && e.session > session) {
                        return true;
                    }
                }
                return false;
            },
            std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    Clock::time_point first_data_after(int session) {
        for (const auto& e : server.events()) {
            if (e.type == FakeFeedServer::kAircraftData && e.session > session) {
                return e.at;
            }
        }
        return Clock::time_point::max();
    }

    // Waits for the recovery from `since` on and reports it beside its bounds.
    void expect_recovered(const char* fault, Clock::time_point since, double cpu_before,
                          int faulted_session, double bound_units, double least_units = 0) {
        const auto limit = unit * static_cast<std::int64_t>(bound_units) + kStepWait;
        ASSERT_TRUE(data_in_session_after(faulted_session, limit)) << fault;
        const auto took = first_data_after(faulted_session) - since;
        const double units = std::chrono::duration<double>(took) / unit;
        const double cpu = cpu_seconds() - cpu_before;
        const double wall = std::chrono::duration<double>(Clock::now() - since).count();
        std::cout << "[drill] " << fault << ": working again after " << units
                  << " feed seconds (bound " << bound_units << "), CPU " << 100.0 * cpu / wall
                  << " % of a core\n";
        // Beyond the bound: noticing it in the next pass, the log-in and the next cut, each
        // about a feed second, and the scheduling of a loaded machine.
        const double slack = 3 + std::chrono::duration<double>(load_allowance) / unit;
        EXPECT_LE(units, bound_units + slack) << fault;
        EXPECT_GE(units, least_units) << fault;
    }
};

// The first drop of a thread's life waits 5-9 s before the next attempt.
constexpr double kFirstWait = 9;

TEST(FeedFaults, ServiceClosesOrResetsTheLink) {
    struct Case {
        const char* fault;
        bool reset;  // mid-packet, else an orderly close
    };
    for (const Case c : {Case{"closed link", false}, Case{"reset mid-packet", true}}) {
        // 50 ms seconds: the 5-9 s wait stands apart from the next one, 15-23 s later.
        WorkingFeed feed("127.0.0.1", drill_unit(50ms));
        ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kAircraftData, 3, kStepWait));
        Script fault;
        (c.reset ? fault.reset_after_data : fault.close_after_data) = 1;
        const double cpu = cpu_seconds();
        feed.server.set_script(fault);
        ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kClosed, 1, kStepWait));
        const auto ended_at = feed.server.events_of(FakeFeedServer::kClosed)[0].at;
        feed.server.set_script(Script{});
        feed.expect_recovered(c.fault, ended_at, cpu, 1, kFirstWait, 5);
    }
}

TEST(FeedFaults, ServiceStopsAnsweringFoundByTheSyncTimeOuts) {
    // 10 ms seconds: the drill lasts 414 of them, and a sync round more or less is 135.
    Script black_hole;
    black_hole.silent_after_data = 1;  // from the first data packet on, nothing comes back
    WorkingFeed feed("127.0.0.1", drill_unit(10ms), black_hole);
    ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kAircraftData, 1, kStepWait));
    const auto silent_at = feed.server.events_of(FakeFeedServer::kAircraftData)[0].at;
    const double cpu = cpu_seconds();
    feed.server.set_script(Script{});
    // A sync 90 s after the log-in and a wait of 45 s for its answer, twice more 90 + 45 s
    // after each time-out, then the first wait: 3 x 135 + 9.
    feed.expect_recovered("service silent", silent_at, cpu, 1, 3 * 135 + kFirstWait);
}

TEST(FeedFaults, ServiceRefusesTheLogInForAWhile) {
    // 50 ms seconds: the 60 s pause stands apart from a missing or a second one.
    WorkingFeed feed("127.0.0.1", drill_unit(50ms));
    ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kAircraftData, 3, kStepWait));
    Script refusing;
    refusing.close_after_data = 1;
    refusing.login_code = -4;
    const double cpu = cpu_seconds();
    feed.server.set_script(refusing);
    ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kClosed, 1, kStepWait));
    const auto closed_at = feed.server.events_of(FakeFeedServer::kClosed)[0].at;
    ASSERT_TRUE(feed.server.wait_for_count(PT_LOGIN, 2, 60000ms)) << "the refused log-in";
    feed.server.set_script(Script{});
    // The first wait, the refusal's 60 s pause, then the restart by the configuration side.
    feed.expect_recovered("log-in refused", closed_at, cpu, 2, kFirstWait + 60, 5 + 60);
    EXPECT_EQ(feed.server.logins(), 2) << "one before, one after";
}

TEST(FeedFaults, ServiceNameStopsResolvingAndComesBack) {
    std::atomic<bool> resolves{true};
    util::set_resolver_for_testing([&](const std::string& host, int family) {
        std::vector<util::ResolvedAddress> found;
        if (host == "feed.example.test" && family == AF_INET && resolves) {
            found.push_back({AF_INET, "127.0.0.1"});
        }
        return found;
    });
    {
        WorkingFeed feed("feed.example.test", drill_unit(50ms));
        ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kAircraftData, 3, kStepWait));
        Script closing;
        closing.close_after_data = 1;
        resolves = false;
        feed.server.set_script(closing);
        ASSERT_TRUE(feed.server.wait_for_count(FakeFeedServer::kClosed, 1, kStepWait));
        feed.server.set_script(Script{});
        // Back 20 s after the drop: the attempts 5-9 s and 15-23 s after it find no name, or
        // the second finds it; else the third, 30-42 s after the drop, does.
        std::this_thread::sleep_for(feed.unit * 20);
        const double cpu = cpu_seconds();
        const auto back_at = Clock::now();
        resolves = true;
        feed.expect_recovered("name back", back_at, cpu, 1, 42 - 20);
    }
    util::set_resolver_for_testing({});
}

}  // namespace
