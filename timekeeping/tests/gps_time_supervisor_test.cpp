// The GPS time supervisor: its lifecycle, reconnects, update interval and midnight.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/monitor.h>
#include <positioning/jetvision_positioning_decoder.h>
#include <positioning/positioning_decoder_factory.h>
#include <positioning/tcp_driver.h>
#include <timekeeping/gps_time_supervisor.h>
#include <timekeeping/system_time_keeper.h>

#include <test_support/eventually.h>

namespace timekeeping {
namespace {

using namespace std::chrono_literals;
using kivo::positioning::PositioningDecoderBase;
using kivo::positioning::PositioningDriverInterface;
using kivo::positioning::PositioningMode;

// Drives the GPS time supervisor with a fake driver and decoder and a steady clock moved by hand,
// so gaps of hours pass at once. Most tests pass times straight to the supervisor's callback and
// then read its interval, its day and its verdict on a receiver's time of day. The Radarcape tests
// put a real Jetvision decoder and a scripted program clock in their place, to see which day a
// bare time of day is given. The last test runs the real TCP driver and NMEA decoder over
// loopback.
constexpr std::int64_t kDay = 86400;
// A whole multiple of kDay (19889 times 86400), so kMidnight + n has time of day n for n from 0 to
// 86399.
constexpr std::int64_t kMidnight = 1718409600;  // 2024-06-15 00:00:00 UTC

// A driver whose connect either succeeds, fails, or hangs until interrupted.
class FakeDriver : public PositioningDriverInterface {
public:
    enum class Connect { Succeed, Fail, Hang };
    // These are atomic because the test changes and reads them while the supervisor's thread uses
    // the driver.
    std::atomic<Connect> behaviour{Connect::Succeed};
    std::atomic<bool> connected{false};
    std::atomic<int> connects{0};
    std::atomic<int> cleanups{0};
    // Counts the looks at the link, which tell a test how far the supervisor has got; mutable
    // because is_connected() is const.
    mutable std::atomic<int> connected_reads{0};

    bool connect_with_timeout(std::chrono::seconds timeout) override {
        ++connects;
        if (behaviour == Connect::Hang) {
            std::unique_lock guard(m_mutex);
            // The flag is not reset, so an interrupt that comes before the wait still ends it, and
            // later hanging connects return at once.
            m_cv.wait_for(guard, timeout, [this] { return m_interrupted; });
            return false;
        }
        connected = behaviour == Connect::Succeed;
        return connected;
    }
    bool disconnect() override {
        connected = false;
        return true;
    }
    bool cleanup() override {
        ++cleanups;
        return true;
    }
    bool is_connected() const override {
        ++connected_reads;
        return connected;
    }
    bool send_to_device(const unsigned char*, unsigned) override { return false; }
    void register_data_callback(DataCallback) override {}
    void interrupt() override {
        // Set under the mutex, so the change cannot fall between the waiter's check of the flag
        // and its sleep and be missed.
        std::lock_guard guard(m_mutex);
        m_interrupted = true;
        m_cv.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_interrupted = false;
};

// Decodes nothing: tests hand their times to the supervisor directly and use this class only to
// set whether the decoder's time counts as valid.
class FakeDecoder : public PositioningDecoderBase {
public:
    std::atomic<bool> time_valid{true};
    bool is_time_valid() const override { return time_valid; }
    void process_buffer() override {}
    void set_time_status(int status) {
        std::unique_lock guard(m_lock);
        m_time_status = status;
    }
};

tm utc(std::int64_t t) {
    const std::time_t value = static_cast<std::time_t>(t);
    tm broken{};
    gmtime_r(&value, &broken);
    return broken;
}

class SupervisorTest : public ::testing::Test {
protected:
    // Begins with a decoder that has a driver and a non-zero time status, so a test need only
    // break the one condition it is about.
    SupervisorTest() {
        decoder->set_driver(driver);
        decoder->set_time_status(2);
    }
    // Stops before the members go, since the supervisor's thread uses the clock through a seam
    // that captured this fixture.
    ~SupervisorTest() override { supervisor.stop(); }

    GPSTimeSupervisor::Seams seams() {
        GPSTimeSupervisor::Seams s;
        // Read under the mutex because advance() may move the clock while another thread asks for
        // it.
        s.steady_now = [this] {
            std::lock_guard guard(clock_mutex);
            return now;
        };
        s.retry_pause = 5ms;
        s.process_slice = 10ms;
        // A minute, so a hanging connect the stop does not cut outlasts the half minute allowed.
        s.connect_timeout = 60s;
        return s;
    }
    void advance(std::chrono::steady_clock::duration d) {
        std::lock_guard guard(clock_mutex);
        now += d;
    }
    // A valid GPS time, the clock advanced by gap first.
    void gps_time(std::int64_t t, std::chrono::milliseconds gap = 1000ms) {
        // The clock moves before the time is delivered, so gap is the steady time between this
        // arrival and the one before.
        advance(gap);
        tm broken = utc(t);
        supervisor.time_callback(&broken);
    }
    // Four valid times one second apart, ending at t: the update interval is measured.
    void measured_until(std::int64_t t) {
        // Counts down so that times arrive in rising order: for t = kMidnight + 100 they are 97,
        // 98, 99 and 100 seconds past midnight.
        for (std::int64_t i = 3; i >= 0; --i) {
            gps_time(t - i);
        }
    }

    std::mutex clock_mutex;
    std::chrono::steady_clock::time_point now =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1000);
    std::shared_ptr<FakeDriver> driver = std::make_shared<FakeDriver>();
    std::shared_ptr<FakeDecoder> decoder = std::make_shared<FakeDecoder>();
    // Declared after the clock, driver and decoder, so it is built after them and destroyed before
    // them.
    GPSTimeSupervisor supervisor{seams()};
};

TEST_F(SupervisorTest, LifecycleErrors) {
    supervisor.stop();  // never started: nothing happens
    // A refused start must leave no half-started state, for either overload: the same supervisor
    // is started properly below.
    EXPECT_THROW(supervisor.start(nullptr), std::runtime_error);
    EXPECT_FALSE(supervisor.started()) << "a failed start leaves it stoppable and startable";
    try {
        supervisor.start("127.0.0.1", PositioningMode::NotConfigured);
        ADD_FAILURE() << "mode 0 must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Positioning mode not configured!");
    }
    supervisor.stop();

    supervisor.start(decoder);
    EXPECT_EQ(supervisor.decoder(), decoder);
    try {
        supervisor.start(decoder);
        ADD_FAILURE() << "second start must throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Thread already started");
    }
    // Two stops at once: both must return and leave the supervisor stopped, whichever comes first.
    std::thread other([this] { supervisor.stop(); });
    supervisor.stop();
    other.join();
    EXPECT_FALSE(supervisor.started());
    EXPECT_EQ(supervisor.decoder(), nullptr);
    EXPECT_FALSE(supervisor.isGPSTimeValid());
    EXPECT_FALSE(driver->is_connected()) << "the link is closed on stop";

    supervisor.start(decoder);  // a stopped supervisor starts again
    EXPECT_TRUE(supervisor.started());
}

TEST_F(SupervisorTest, StopCutsAConnectShort) {
    driver->behaviour = FakeDriver::Connect::Hang;
    supervisor.start(decoder);
    // Waits until the connect has been entered; a stop before that would prove nothing about
    // cutting it short.
    ASSERT_TRUE(test_support::eventually([&] { return driver->connects > 0; }, 30s));
    // The real clock, not the fixture's, because the time a stop really takes is measured.
    const auto before = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s) << "the connect waits up to 60 s";
}

TEST_F(SupervisorTest, ReconnectsAfterALostLink) {
    supervisor.start(decoder);
    // Linked, and the link looked at twice: past the check after the connect, reading input.
    test_support::eventually([&] { return driver->connects >= 1 && driver->connected_reads >= 2; },
                             30s);
    driver->connected = false;  // the receiver went away
    test_support::eventually([&] { return driver->connects >= 2; }, 30s);
    // The result of the wait above is not used; this check is what fails if no second connect
    // came.
    EXPECT_GE(driver->connects, 2);
    EXPECT_GE(driver->cleanups, 1);

    // Set before the link is dropped, so the reconnect that follows meets the failure.
    driver->behaviour = FakeDriver::Connect::Fail;
    driver->connected = false;
    const int before = driver->connects;
    // One more connect would show only the reaction to the lost link; the second shows that a
    // failed connect is tried again.
    test_support::eventually([&] { return driver->connects >= before + 2; }, 30s);
    EXPECT_GE(driver->connects, before + 2) << "failed connects are retried";
}

// Takes away the link, the decoder's validity and the time status one at a time, with the other
// two in place, so each alone must make the GPS time invalid.
TEST_F(SupervisorTest, GpsTimeValidNeedsALinkAndAValidDecoder) {
    EXPECT_FALSE(supervisor.isGPSTimeValid()) << "no decoder";
    driver->behaviour = FakeDriver::Connect::Fail;
    supervisor.start(decoder);
    EXPECT_FALSE(supervisor.isGPSTimeValid()) << "not connected";
    driver->connected = true;
    EXPECT_TRUE(supervisor.isGPSTimeValid());
    decoder->time_valid = false;
    EXPECT_FALSE(supervisor.isGPSTimeValid()) << "decoder time not valid";
    decoder->time_valid = true;
    decoder->set_time_status(0);
    EXPECT_FALSE(supervisor.isGPSTimeValid()) << "no time status";
}

// Failing connects keep the link out of the way, since the times come straight from the test.
TEST_F(SupervisorTest, UpdateIntervalFromTheFirstFourTimes) {
    driver->behaviour = FakeDriver::Connect::Fail;
    supervisor.start(decoder);
    ::testing::internal::CaptureStdout();
    measured_until(kMidnight + 100);
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // The first of the four times is 97 s past midnight, hence 00:01:37.
    EXPECT_NE(printed.find("[gps][i]00:01:37 UTC\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("[gps][i]Update frequency 1.0 Hz\n"), std::string::npos) << printed;
    // The three gaps are 1'000'000 us each, and the expected interval is one microsecond above
    // that.
    EXPECT_EQ(supervisor.update_interval(), 1000001);
    EXPECT_EQ(supervisor.gps_utc_time(), kMidnight + 100);
    EXPECT_EQ(supervisor.gps_utc_day(), kMidnight / kDay);
    EXPECT_EQ(supervisor.gps_time_of_day(), 100);

    auto& monitor = Monitor::instance().impl;
    EXPECT_EQ(monitor.get("gps_time_utc"), std::to_string(kMidnight + 100));
    EXPECT_EQ(monitor.get("gps_time_utc_s"), "2024-06-15 00:01:40");
    // The last update is the time before the newest one: 99 s past midnight when the newest is
    // 100.
    EXPECT_EQ(monitor.get("gps_time_last_update"), std::to_string(kMidnight + 99));
    EXPECT_EQ(monitor.get("gps_time_last_update_s"), "2024-06-15 00:01:39");

    ::testing::internal::CaptureStdout();
    decoder->time_valid = false;
    gps_time(kMidnight + 101);
    // Compares the whole output, so the warning must be the only thing printed for an unstable
    // time.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[gps][w]00:01:41 [UTC,unstable]\n");
    EXPECT_EQ(supervisor.gps_utc_time(), kMidnight + 100) << "an unstable time is ignored";
}

// A receiver that reports a time only every 40 minutes: the mean interval passes 2^31 us.
TEST_F(SupervisorTest, UpdateIntervalOfSlowTimesKeepsItsMicroseconds) {
    driver->behaviour = FakeDriver::Connect::Fail;
    supervisor.start(decoder);
    ::testing::internal::CaptureStdout();
    for (std::int64_t i = 0; i < 4; ++i) {
        // GPS time and steady clock both move on by 2400 s, or 2'400'000'000 us, beyond the
        // 2'147'483'647 a signed 32-bit integer can hold.
        gps_time(kMidnight + i * 2400, std::chrono::minutes(40));
    }
    const std::string printed = ::testing::internal::GetCapturedStdout();
    // One update in 2400 s is about 0.0004 Hz, which prints as 0.0 with one decimal.
    EXPECT_NE(printed.find("[gps][i]Update frequency 0.0 Hz\n"), std::string::npos) << printed;
    EXPECT_EQ(supervisor.update_interval(), std::int64_t{2'400'000'001});
}

TEST_F(SupervisorTest, BackwardJumpMakesTheTimeOfDayUnknown) {
    driver->behaviour = FakeDriver::Connect::Fail;
    supervisor.start(decoder);
    measured_until(kMidnight + 200);
    int offset = 7;
    // Shows that times near 200 are accepted before the jump, so the refusals below come from the
    // jump itself.
    ASSERT_TRUE(supervisor.isTODSvalid(201, offset));
    gps_time(kMidnight + 200);  // one second earlier than expected by now
    // Earlier than the time just before it, 200, with no steady time passed: this is the step back
    // that makes the time unknown.
    gps_time(kMidnight + 199, 0ms);
    EXPECT_EQ(supervisor.gps_time_of_day(), -1);
    EXPECT_EQ(supervisor.gps_utc_time(), 0);
    // While the time is unknown, even the values next to the last GPS times must be refused, as
    // must both ends of the day.
    for (const std::uint32_t tods : {199u, 200u, 0u, 86399u}) {
        EXPECT_FALSE(supervisor.checkTODS(tods).valid) << tods;
    }
    gps_time(kMidnight + 205);
    EXPECT_EQ(supervisor.gps_time_of_day(), 205) << "the next valid time is taken as new";
    EXPECT_TRUE(supervisor.isTODSvalid(205, offset));
}

// Day offsets around midnight: the frame lies on UTC day gps_utc_day() + offset.
TEST_F(SupervisorTest, TimeOfDayCheckAroundMidnight) {
    driver->behaviour = FakeDriver::Connect::Fail;
    supervisor.start(decoder);
    EXPECT_FALSE(supervisor.checkTODS(0).valid) << "nothing measured yet";

    struct Row {
        const char* what;
        std::int64_t gps;                 // last valid GPS time
        std::chrono::milliseconds since;  // time since it arrived
        std::uint32_t tods;               // receiver time of day
        bool valid;
        int day_offset;
    };
    // A receiver may be up to 2 s off the GPS time carried on by the steady clock, measured the
    // short way round midnight: GPS 86399 and receiver 0 are 1 s apart, on the next day. With 3.5
    // s elapsed since 100, the time is 103.5 and 103 fits. The last row would be -1 if read as
    // signed, one second before midnight and so equal to its GPS time of 23:59:59; it must fail on
    // its range.
    const Row rows[] = {
        {"same second", kMidnight + 43200, 0ms, 43200, true, 0},
        {"two seconds off", kMidnight + 43200, 0ms, 43202, true, 0},
        {"three seconds off", kMidnight + 100, 0ms, 103, false, 0},
        {"elapsed time counts", kMidnight + 100, 3500ms, 103, true, 0},
        {"GPS 23:59:59 plus one second, receiver 00:00:00: next day", kMidnight - 1, 1000ms, 0,
         true, 1},
        {"GPS 23:59:58, receiver 00:00:00", kMidnight - 2, 0ms, 0, true, 1},
        {"GPS 00:00:00, receiver 23:59:59: previous day", kMidnight, 0ms, 86399, true, -1},
        {"GPS 00:00:01, receiver 23:59:59", kMidnight + 1, 0ms, 86399, true, -1},
        {"GPS 23:59:59, receiver 23:59:58: same day", kMidnight - 1, 0ms, 86398, true, 0},
        {"GPS 00:00:00, receiver 00:00:02: same day", kMidnight, 0ms, 2, true, 0},
        {"half a day apart", kMidnight, 0ms, 43200, false, 0},
        {"a day since the update: carried on by the steady clock", kMidnight + 50,
         std::chrono::hours(24), 50, true, 1},
        {"two days since the update", kMidnight + 50, std::chrono::hours(48), 50, false, 0},
        {"receiver time of day out of range", kMidnight - 1, 0ms, 0xFFFFFFFFu, false, 0},
    };
    for (const Row& row : rows) {
        // A row may lie earlier than the one before, as when GPS time falls from 43200 to 100 s
        // past midnight. The first of these four times then counts as a step back and the next is
        // taken as new, so the supervisor knows the time again before the row's own arrives.
        measured_until(row.gps - 4);  // keep the interval measured, then the row's time
        gps_time(row.gps, 1000ms);
        advance(row.since);
        const auto check = supervisor.checkTODS(row.tods);
        EXPECT_EQ(check.valid, row.valid) << row.what;
        // The day offset has a meaning only for a valid check, so it is not compared otherwise.
        if (row.valid) {
            EXPECT_EQ(check.day_offset, row.day_offset) << row.what;
            // Rebuilds the full time from the check's answer. For GPS 23:59:59 plus one second and
            // receiver 0, the day is the one before kMidnight and the offset 1, which gives
            // kMidnight, the same as gps_now.
            const std::int64_t frame_time = (check.utc_day + check.day_offset) * kDay + row.tods;
            const std::int64_t gps_now =
                row.gps + std::chrono::duration_cast<std::chrono::seconds>(row.since).count();
            EXPECT_LE(std::llabs(frame_time - gps_now), 2) << row.what << ": stamped on its day";
        }
    }
}

TEST_F(SupervisorTest, JetvisionModeMakesTheRadarcapeDecoder) {
    supervisor.start("", PositioningMode::Jetvision);
    const auto made = supervisor.decoder();
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->driver()->is_connected()) << "the dummy driver is always connected";
    // A listener is attached to the decoder, so it is accepted while one exists and refused after
    // the stop.
    EXPECT_TRUE(supervisor.add_time_listener([](tm*) {}));
    supervisor.stop();
    EXPECT_FALSE(supervisor.add_time_listener([](tm*) {}));
}

// A program clock over a scripted system clock and NTP answers, for a Radarcape's dating.
struct ScriptedKeeper {
    std::int64_t system_seconds = 0;
    std::chrono::steady_clock::time_point steady{};
    std::int64_t ntp_offset_us = 0;
    std::atomic<std::uint8_t> radarcape{0};
    std::atomic<std::uint8_t> feed_timing{0};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    // Declared after the flags and the monitor, whose addresses its seams take, so they outlive
    // it.
    SystemTimeKeeper keeper{seams()};

    SystemTimeKeeper::Seams seams() {
        SystemTimeKeeper::Seams s;
        s.steady_now = [this] { return steady; };
        s.system_time = [this] { return timeval{static_cast<time_t>(system_seconds), 0}; };
        // Answers at once with the scripted offset, whatever string it is given, so no network is
        // used.
        s.measure_ntp = [this](const std::string&) {
            return SystemTimeKeeper::NtpOutcome{ntp_offset_us, 1, 1};
        };
        s.offline = [] { return false; };
        s.is_radarcape_hw = &radarcape;
        s.feed_timing_required = &feed_timing;
        s.monitor = &monitor;
        s.print = [](SystemTimeKeeper::Output, const std::string&) {};
        return s;
    }
    // NTP finds the system clock off by `system_ahead` seconds, `ago` before now.
    void synchronise(std::int64_t system_ahead, std::chrono::seconds ago = 0s) {
        const std::int64_t now = system_seconds;
        system_seconds -= ago.count();
        // The offset is the correction to the system clock, so its sign is the reverse: a clock
        // 86400 s ahead gives -86'400'000'000 us.
        ntp_offset_us = -system_ahead * 1'000'000;
        ASSERT_EQ(keeper.syncTime(), 1);
        // The system clock returns to now and the steady clock moves on by the same span, so both
        // agree that the synchronisation lies `ago` in the past.
        system_seconds = now;
        steady += ago;
    }
};

// A Jetvision-mode supervisor whose Radarcape sends steady statuses and times of day.
class RadarcapeDatingTest : public SupervisorTest {
protected:
    // 10:00:00 UTC on the true day.
    static constexpr std::int64_t kTrueTime = kMidnight + 36000;
    // At ten in the morning the few seconds a test adds cannot reach midnight, so a changed day
    // can come only from the dating.
    static constexpr std::int64_t kTrueDay = kTrueTime / kDay;
    static constexpr auto kTrueTod = static_cast<unsigned>(kTrueTime % kDay);

    void start(std::int64_t system_ahead) {
        clock->system_seconds = kTrueTime + system_ahead;
        // The fixture's seams with the program clock added. The inherited supervisor stays
        // unstarted in these tests; this second one does the work.
        auto s = seams();
        s.time_keeper = &clock->keeper;
        radarcape = std::make_unique<GPSTimeSupervisor>(s);
        radarcape->start("", PositioningMode::Jetvision);
        // The cast reaches the Radarcape's own status and time-of-day calls, which the base type
        // held by the supervisor need not offer.
        board = std::dynamic_pointer_cast<kivo::positioning::JetvisionPositioningDecoder>(
            radarcape->decoder());
        ASSERT_NE(board, nullptr);
        // The count tells send_time() that a time has come through the decoder.
        ASSERT_TRUE(radarcape->add_time_listener([this](tm*) { ++times_heard; }));
        for (int i = 0; i < 11; ++i) {  // ten steady gaps make its time valid
            board->update_gps_status(true, true, true, 0);
        }
    }
    // The board's time of day `second` seconds after kTrueTime, once the supervisor took it.
    void send_time(unsigned second) {
        advance(1s);
        board->update_gps_status(true, true, true, 0);
        // Read before the time is sent, so a listener that runs at once is still noticed.
        // Comparing with this value rather than a fixed count lets rows share the counter.
        const int before = times_heard;
        board->update_time_of_day(kTrueTod + second);
        ASSERT_TRUE(test_support::eventually([&] { return times_heard > before; }, 30s));
    }
    GPSTimeSupervisor::TodsCheck check(unsigned second) const {
        return radarcape->checkTODS(kTrueTod + second);
    }

    // Held by pointer so that a test can replace it, and declared before the supervisor, which
    // keeps a pointer to its keeper and so must be destroyed first.
    std::unique_ptr<ScriptedKeeper> clock = std::make_unique<ScriptedKeeper>();
    std::unique_ptr<GPSTimeSupervisor> radarcape;
    std::shared_ptr<kivo::positioning::JetvisionPositioningDecoder> board;
    std::atomic<int> times_heard{0};
};

TEST_F(RadarcapeDatingTest, DatedFromTheProgramClockOnceSynchronised) {
    struct Row {
        const char* what;
        std::int64_t system_ahead;  // seconds the system clock lies ahead of true time
        bool synchronised;          // the program clock measured it
        std::chrono::hours since;   // from that synchronisation to the board's times
        std::int64_t day;           // the day the board's time of day is given
    };
    const Row rows[] = {
        {"system clock a day ahead, program clock synchronised", kDay, true, 0h, kTrueDay},
        {"system clock a day behind, program clock synchronised", -kDay, true, 0h, kTrueDay},
        // No longer judging GPS time by the program clock, but still dating by it.
        {"system clock a day ahead, 12 h after the last sync", kDay, true, 12h, kTrueDay},
        {"system clock a day ahead, never synchronised: the system clock's day", kDay, false, 0h,
         kTrueDay + 1},
        {"system clock right, never synchronised", 0, false, 0h, kTrueDay},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // The supervisor of the row before has been stopped by now, so it is no longer running on
        // the clock that is replaced here.
        clock = std::make_unique<ScriptedKeeper>();  // each row begins never synchronised
        start(row.system_ahead);
        if (row.synchronised) {
            clock->synchronise(row.system_ahead, row.since);
            // The expected value is computed from the lifetime constant, so the check confirms
            // which state the row is really testing.
            ASSERT_EQ(clock->keeper.isSynchronisedForGpsTime(),
                      row.since < SystemTimeKeeper::kGpsSynchronisationLifetime);
        }
        for (unsigned second = 0; second < 4; ++second) {
            send_time(second);  // four times measure the update interval
        }
        const auto today = check(3);
        EXPECT_TRUE(today.valid);
        // The day of the last GPS time plus the offset is the day the board's time is put on; the
        // sum is compared, as that is what a frame would be stamped with.
        EXPECT_EQ(today.utc_day + today.day_offset, row.day);
        radarcape->stop();
    }
}

// With the system clock a day ahead, the first time dated from the program clock is a day
// earlier than the one before: taken as GPS time going back, for one update.
TEST_F(RadarcapeDatingTest, TheFirstSynchronisationInARunMovesTheDayBack) {
    start(kDay);
    for (unsigned second = 0; second < 4; ++second) {
        send_time(second);
    }
    // Shows that the supervisor is settled on the wrong day first, so the refusal below is due to
    // the synchronisation.
    const auto before = check(3);
    ASSERT_TRUE(before.valid);
    EXPECT_EQ(before.utc_day + before.day_offset, kTrueDay + 1) << "the system clock's day";

    clock->synchronise(kDay);
    // The time before was 10:00:03 on the day after the true one; this is 10:00:04 on the true
    // day, 86399 s earlier.
    send_time(4);
    EXPECT_FALSE(check(4).valid) << "GPS time went back a day: distrusted for one update";
    // This time follows the last one by a second on the same day, so trust returns with the
    // corrected day.
    send_time(5);
    const auto after = check(5);
    EXPECT_TRUE(after.valid);
    EXPECT_EQ(after.utc_day + after.day_offset, kTrueDay);
}

// "$" + body + "*" + checksum + CR LF.
std::string nmea_line(const std::string& body) {
    unsigned checksum = 0;
    for (const char c : body) {
        // The checksum is the exclusive or of the characters between the dollar sign and the star.
        // The cast keeps a negative char from setting bits above the low eight, so two hex digits
        // are enough.
        checksum ^= static_cast<unsigned char>(c);
    }
    // Holds the star, two hex digits, CR, LF and the closing zero: six bytes.
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
    return "$" + body + tail;
}

// An NMEA receiver on loopback, through the real TCP driver and decoder, to the GPS time.
TEST(GPSTimeSupervisorLoopback, NmeaReceiverGivesGpsTime) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    // Listening starts before the supervisor does, so its first connect is queued by the kernel
    // even if accept comes later.
    ASSERT_EQ(::listen(listener, 2), 0);
    // Bound with port 0, so the address is read back to learn the port the kernel chose.
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const std::string device = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    // Connects and reads that wait a minute, so a stop that does not cut them outlasts the half
    // minute allowed; what must come is waited for as long.
    constexpr auto kMustCome = 30s;
    GPSTimeSupervisor::Seams seams;
    seams.retry_pause = 10ms;
    seams.process_slice = 50ms;
    seams.connect_timeout = 60s;
    GPSTimeSupervisor supervisor(seams);
    supervisor.start(kivo::positioning::PositioningDecoderFactory::create_decoder_custom_driver(
        PositioningMode::Nmea, std::make_shared<kivo::positioning::TcpDriver>(
                                   device, kivo::positioning::TcpDriver::Timing{60s, 600s})));

    pollfd p{listener, POLLIN, 0};
    // Polled first because accept4 would wait without end if no connection came; the limit is
    // 30000 ms.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kMustCome / 1ms)), 1);
    const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(peer, 0);
    const std::string line = nmea_line("GPZDA,201530.00,15,06,2024,00,00");
    const auto deadline = std::chrono::steady_clock::now() + kMustCome;
    // The line is sent again every 20 ms until a time has arrived, as 0 means none yet; the
    // deadline ends the loop if none does.
    while (supervisor.gps_utc_time() == 0 && std::chrono::steady_clock::now() < deadline) {
        // Without MSG_NOSIGNAL, a connection closed by the supervisor would end the whole test
        // program with SIGPIPE instead of failing this check.
        ASSERT_EQ(::send(peer, line.data(), line.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(line.size()));
        std::this_thread::sleep_for(20ms);
    }
    // 20:15:30 is 72930 s into the day, and kMidnight + 72930 is 1718482530.
    EXPECT_EQ(supervisor.gps_utc_time(), 1718482530);  // 2024-06-15 20:15:30 UTC
    EXPECT_TRUE(supervisor.isGPSTimeValid());

    ::close(peer);  // the receiver goes away: the supervisor reconnects
    // The listener is still open, so a second connection arriving on it is the supervisor's
    // reconnect.
    ASSERT_EQ(::poll(&p, 1, static_cast<int>(kMustCome / 1ms)), 1);
    const int again = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(again, 0);
    // The new connection is open but nothing is sent on it, so the stop has to end a link that is
    // waiting for input.
    const auto before = std::chrono::steady_clock::now();
    supervisor.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
    ::close(again);
    ::close(listener);
}

}  // namespace
}  // namespace timekeeping
