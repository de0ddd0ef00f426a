// The reader thread: timestamps, connections and time-outs, ring losses, recordings, its stop.

#include <sbs1tcp/reader/reader_thread.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <libcommon/monitor.h>
#include <sbs1tcp/raw_format/raw_writer.h>
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/receiver/sbs1_driver.h>

#include <test_support/occurrences.h>
#include <test_support/option_store.h>
#include <test_support/scratch_dir.h>

#include "support/clock_test_fakes.h"
#include "support/fake_gps_time.h"
#include "support/reader_run_fixture.h"

namespace kivo::decoder {
namespace {

using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using Check = timekeeping::GPSTimeSupervisor::TodsCheck;
using namespace std::chrono_literals;

using reader_run::Connection;
using reader_run::frame;
using reader_run::kDay;
using reader_run::ReaderRunTest;
using reader_run::Step;
using reader_test::FakeGps;
using reader_test::kUtcDay;
using test_support::occurrences;

TEST(ReaderStamp, SourcesMidnightAndAgreementWithTheClock) {
    using Source = e_timestamp_source_t;
    struct Case {
        const char* what;
        bool clock_valid;
        bool clock_synchronised;  // for GPS time
        bool use_gps;
        bool gps_valid;
        Check check;
        std::uint32_t tods;
        std::int64_t seconds;
        std::int32_t microseconds;
        Source source;
        std::optional<std::int64_t> refused;  // tenths of a second a refused GPS time lies ahead
    };
    // Two seconds after a UTC midnight; frames carry 0.25 s past their seconds of day.
    const timeval now{kUtcDay * kDay + 2, 123456};
    const std::int64_t midnight = kUtcDay * kDay;
    constexpr Check kToday{true, 0, kUtcDay};
    // clang-format off
    const Case cases[] = {
        {"valid program clock", true, true, false, false, {}, 100,
         now.tv_sec, 123456, Source::SYSTEM_VALIDATED, {}},
        {"invalid program clock", false, false, false, false, {}, 100,
         now.tv_sec, 123456, Source::SYSTEM_UNCERTAIN, {}},
        {"GPS time not valid", true, true, true, false, kToday, 100,
         now.tv_sec, 123456, Source::SYSTEM_VALIDATED, {}},
        {"frame too far from GPS time", false, false, true, true, {false, 0, kUtcDay}, 100,
         now.tv_sec, 123456, Source::SYSTEM_UNCERTAIN, {}},
        {"GPS time, same day", true, true, true, true, kToday, 3,
         midnight + 3, 250000, Source::GPS_VALIDATED, {}},
        {"frame just after midnight, GPS still before", true, true, true, true,
         {true, 1, kUtcDay - 1}, 1, midnight + 1, 250000, Source::GPS_VALIDATED, {}},
        {"frame just before midnight, GPS already after: no day ahead", true, true, true, true,
         {true, -1, kUtcDay}, 86399, midnight - 1, 250000, Source::GPS_VALIDATED, {}},
        // A synchronised clock outranks GPS time more than 5 s from it.
        {"4.13 s ahead of the clock", true, true, true, true, kToday, 6,
         midnight + 6, 250000, Source::GPS_VALIDATED, {}},
        // In tenths, rounded away from zero: a refusal never reads as less than it is.
        {"5.13 s ahead of the clock", true, true, true, true, kToday, 7,
         now.tv_sec, 123456, Source::SYSTEM_VALIDATED, 52},
        {"11.87 s behind the clock, across midnight", true, true, true, true,
         {true, -1, kUtcDay}, 86390, now.tv_sec, 123456, Source::SYSTEM_VALIDATED, -119},
        {"an hour behind an unsynchronised clock: GPS time is all there is", false, false, true,
         true, {true, -1, kUtcDay}, 82802, midnight - 3598, 250000, Source::GPS_VALIDATED, {}},
        // A failed resync at sync count 2 or less clears the valid flag, not the synchronisation.
        {"an hour behind a synchronised clock whose valid flag fell", false, true, true, true,
         {true, -1, kUtcDay}, 82802, now.tv_sec, 123456, Source::SYSTEM_UNCERTAIN, -35999},
        {"within 5 s of a synchronised clock whose valid flag fell", false, true, true, true,
         kToday, 3, midnight + 3, 250000, Source::GPS_VALIDATED, {}},
        // Twelve hours without a success: the clock no longer judges GPS time.
        {"an hour behind a valid clock no longer synchronised", true, false, true, true,
         {true, -1, kUtcDay}, 82802, midnight - 3598, 250000, Source::GPS_VALIDATED, {}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeGps gps;
        gps.m_valid = c.gps_valid;
        gps.m_check = c.check;
        ModeSMessage message = frame(0x4840D6, 20, c.tods);
        const auto refused = stamp_receive_time(message, now, {c.clock_valid, c.clock_synchronised},
                                                c.use_gps ? &gps : nullptr);
        EXPECT_EQ(message.receive_time.tv_sec, c.seconds);
        EXPECT_EQ(message.receive_time.tv_usec, c.microseconds);
        EXPECT_EQ(message.timestamp_source, c.source);
        EXPECT_EQ(refused, c.refused);
    }
}

TEST_F(ReaderRunTest, ConnectionSequenceFramesTimeOutAndReconnect) {
    SetReaderTimeoutForTest(2);  // 2 ms with the shortened second
    m_program_seconds = kGpsMidnight;
    std::deque<Connection> script;
    script.push_back({-1, 0, {}});  // E1
    script.push_back({0, 1, {}});   // E2
    // Frames, an address-0 frame, then idle exactly up to the time-out (no strike), then past it.
    script.push_back(
        {0, 0, {{0, frame(0x000001, 10)}, {0, frame(0, 10)}, {1, {}, 2ms}, {1, {}, 1ms}}});
    script.push_back({0, 0, {{0, frame(0x000002, 20)}}});
    script.push_back({0, 0, {{0, frame(0x000003, 99)}}});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_THAT(err, testing::HasSubstr("[reader][e]Could not connect to receiver\n"));
    EXPECT_THAT(err, testing::HasSubstr("[reader][e]Configuration failed, please make sure the "
                                        "specified device is a Scripted receiver\n"));
    EXPECT_THAT(out, testing::HasSubstr("[reader][w]Global timeout exceeded, 2 msgs, 0 resyncs, "
                                        "reconnecting\n"));
    EXPECT_EQ(key("num_global_timeouts"), "1") << "exactly the time-out does not strike";
    EXPECT_THAT(out,
                testing::HasSubstr("Timestamp source changed from UNKNOWN to GPS-VALIDATED\n"));
    EXPECT_THAT(out, testing::Not(testing::HasSubstr("to SYSTEM-VALIDATED")))
        << "GPS time is back on every later connection";
    EXPECT_THAT(ring_addresses(), testing::ElementsAre(0x000001U, 0x000002U, 0x000003U))
        << "the address-0 frame is counted but not pushed";
    {
        std::lock_guard guard(m_mutex);
        EXPECT_THAT(m_compatibility, testing::ElementsAre(5, 6, 1)) << "once per connection";
    }
    // Every connection that reached the frames stops GPS supervision, and the next one starts
    // it again, so GPS time comes back after a reconnect.
    EXPECT_EQ(m_gps.m_stops, 3);
    EXPECT_EQ(m_gps.m_restarts, 5);
    EXPECT_EQ(key("last_rx_connect_status"), "OK");
    EXPECT_EQ(key("rx_connected"), "0");
}

TEST_F(ReaderRunTest, GlobalTimeoutsCountAcrossConnections) {
    SetReaderTimeoutForTest(1);
    std::deque<Connection> script;
    for (int i = 0; i < 3; ++i) {
        script.push_back({0, 0, {{1, {}, 2ms}}});
    }
    testing::internal::CaptureStdout();
    run(std::move(script), false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(key("num_global_timeouts"), "3");
    EXPECT_EQ(m_gps.m_stops, 0) << "GPS time not in use";
}

// Nobody takes from the ring: the reader waits for room once, then overwrites.
TEST_F(ReaderRunTest, RingLossesAreCountedAndReported) {
    std::vector<Step> steps;
    for (std::uint32_t i = 1; i <= 8192 + 6; ++i) {
        steps.push_back({0, frame(i)});
    }
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script), false);
    const std::string out = testing::internal::GetCapturedStdout();
    // The first loss is reported at once, the rest within the minute only at the end.
    EXPECT_THAT(out, testing::HasSubstr("[reader][w]1 frames lost: the message ring was full\n"
                                        "[reader][i]Connection terminated\n"
                                        "[reader][w]5 frames lost: the message ring was full\n"));
    EXPECT_EQ(m_ring.overwritten(), 6U);
}

// Frames of one read reach the ring together, but never wait there for more input.
TEST_F(ReaderRunTest, FramesOfAReadReachTheRingBeforeTheDriverWaits) {
    std::vector<unsigned> ring_at_wait;
    m_after_hook = [&] { ring_at_wait.push_back(m_ring.count()); };
    std::vector<Step> steps;
    std::vector<std::uint32_t> sent;
    // 3 frames, a wait, 70 frames (more than one batch), a wait, one frame, the end.
    for (std::uint32_t i = 1; i <= 74; ++i) {
        Step step{0, frame(i)};
        step.waits = i == 4 || i == 74;
        steps.push_back(step);
        sent.push_back(i);
    }
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script), false);
    testing::internal::GetCapturedStdout();
    EXPECT_THAT(ring_at_wait, testing::ElementsAre(3U, 73U));
    EXPECT_EQ(ring_addresses(), sent) << "in order, the last one handed on at the end";
}

TEST_F(ReaderRunTest, FlappingTimestampSourceIsReportedOncePerInterval) {
    m_gps.m_far_tods = 99;
    m_program_seconds = kGpsMidnight + 10;
    std::vector<Step> steps;
    // GPS-stamped frames mixed with frames far from GPS time: 20 changes within the minute.
    for (std::uint32_t i = 1; i <= 20; ++i) {
        steps.push_back({0, frame(i, 20, i % 2 == 1 ? 10 : 99)});
    }
    steps.push_back({0, frame(21, 20, 99), 61s});  // the interval is over: one line for 19
    steps.push_back({0, frame(22, 20, 99)});       // no change, nothing pending
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr(
                         "[reader][i]Timestamp source changed from UNKNOWN to GPS-VALIDATED\n"
                         "[reader][i]Timestamp source changed from GPS-VALIDATED to "
                         "SYSTEM-VALIDATED (19 changes)\n"
                         "[reader][i]Connection terminated\n"));
    EXPECT_EQ(key("timestamp_source"), "SYSTEM-VALIDATED");
}

// One frame of a report row.
struct Heard {
    std::int64_t ahead = 0;  // seconds its time of day lies ahead of the program clock's
    std::int32_t nanoseconds = 250'000'000;
    std::chrono::seconds after{0};  // how far the steady clock moves first
    bool far = false;               // GPS time does not vouch for it: the clock stamps it
};

struct ReportRow {
    const char* what;
    std::vector<Heard> frames;
    const char* line;
};

void PrintTo(const ReportRow& row, std::ostream* out) {
    *out << row.what;
}

// A GPS-stamped frame, then `pairs` of a clock-stamped and a GPS-stamped one, all within the
// minute, then a GPS-stamped one after it: 2 * pairs changes that end where they began.
std::vector<Heard> back_to_gps(int pairs) {
    std::vector<Heard> frames{{}};
    for (int i = 0; i < pairs; ++i) {
        frames.push_back({0, 250'000'000, 0s, true});
        frames.push_back({});
    }
    frames.push_back({0, 250'000'000, 61s});
    return frames;
}

class ReaderReportTest : public ReaderRunTest, public testing::WithParamInterface<ReportRow> {};

// The reader's lines on timestamp sources and refused GPS times, by the frames that made them.
TEST_P(ReaderReportTest, LinesSayWhatChangedAndByHowMuch) {
    constexpr std::uint32_t kFar = 99;
    m_gps.m_far_tods = kFar;
    m_gps.m_check = {true, 0, kEvening / kDay};
    std::vector<Step> steps;
    for (const Heard& heard : GetParam().frames) {
        const auto tods = static_cast<std::uint32_t>((kEvening + heard.ahead) % kDay);
        ModeSMessage message = frame(1, 20, heard.far ? kFar : tods);
        message.nanoseconds = heard.nanoseconds;
        steps.push_back({0, message, heard.after});
    }
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, testing::HasSubstr(GetParam().line));
    EXPECT_EQ(occurrences(out, "from GPS-VALIDATED to GPS-VALIDATED"), 0U) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Lines, ReaderReportTest,
    testing::Values(
        ReportRow{"OneChange",
                  {{}},
                  "[reader][i]Timestamp source changed from UNKNOWN to GPS-VALIDATED\n"},
        // Near the 5 s line frames change source one by one and may end where they began.
        ReportRow{"ChangesBackToTheSourceLastTold", back_to_gps(10),
                  "[reader][i]Timestamp source changed 20 times, now GPS-VALIDATED\n"},
        ReportRow{"ChangesEndingAtAnotherSource",
                  {{}, {0, 0, 0s, true}, {}, {0, 0, 0s, true}, {0, 0, 61s, true}},
                  "[reader][i]Timestamp source changed from GPS-VALIDATED to SYSTEM-VALIDATED "
                  "(3 changes)\n"},
        // A refusal just past the 5 s line never reads as 5.0 s, either way.
        ReportRow{"JustOverFiveSecondsAhead",
                  {{5, 10'000'000}},
                  "[reader][w]GPS time differs from the clock by 5.1 s, using the clock\n"},
        ReportRow{"JustOverFiveSecondsBehind",
                  {{-6, 990'000'000}},
                  "[reader][w]GPS time differs from the clock by -5.1 s, using the clock\n"},
        ReportRow{"AnHourBehind",
                  {{-3600, 0}},
                  "[reader][w]GPS time differs from the clock by -3600.0 s, using the clock\n"}),
    [](const testing::TestParamInfo<ReportRow>& info) { return std::string(info.param.what); });

// A Radarcape whose own time is wrong: its GPS supervisor reads the same receiver and so agrees
// with its frames, and their date is the day that puts them within 12 hours of the clock.
struct RadarcapeTime {
    const char* what;
    std::int64_t ahead;  // seconds the receiver's time lies ahead of the program clock
    bool clock_valid;
    const char* line;  // the disagreement line, printed once; null: GPS time stamps the frames
};

void PrintTo(const RadarcapeTime& time, std::ostream* out) {
    *out << time.what;
}

class ReaderGpsAgreementTest : public ReaderRunTest,
                               public testing::WithParamInterface<RadarcapeTime> {};

TEST_P(ReaderGpsAgreementTest, SynchronisedClockOutranksAWrongGpsTime) {
    const RadarcapeTime& c = GetParam();
    m_clock_valid = c.clock_valid;
    const std::int64_t receiver = kEvening + c.ahead;
    m_gps.m_check = {true, 0, receiver / kDay};
    std::vector<Step> steps;
    // Three frames within the minute.
    for (std::uint32_t i = 1; i <= 3; ++i) {
        steps.push_back({0, frame(i, 20, static_cast<std::uint32_t>(receiver % kDay)), 29s});
    }
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto frames = ring_frames();
    ASSERT_EQ(frames.size(), 3U);
    for (const ModeSMessage& message : frames) {
        if (c.line == nullptr) {
            EXPECT_EQ(message.receive_time.tv_sec, receiver);
            EXPECT_EQ(message.receive_time.tv_usec, 250000);
            EXPECT_EQ(message.timestamp_source, e_timestamp_source_t::GPS_VALIDATED);
        } else {
            EXPECT_EQ(message.receive_time.tv_sec, kEvening);
            EXPECT_EQ(message.receive_time.tv_usec, 0);
            EXPECT_EQ(message.timestamp_source, e_timestamp_source_t::SYSTEM_VALIDATED);
        }
    }
    EXPECT_EQ(occurrences(out, "GPS time differs"), c.line != nullptr ? 1U : 0U);
    if (c.line != nullptr) {
        EXPECT_THAT(out, testing::HasSubstr(c.line));
    }
    // The table is aged on the receiver's time only while nothing judged it; the steady clock
    // stands where the last frame came.
    const auto now = std::chrono::steady_clock::time_point(std::chrono::milliseconds(m_steady_ms));
    EXPECT_EQ(m_stamps.receiver_seconds(now),
              c.clock_valid ? std::nullopt : std::optional<std::int64_t>(receiver));
}

INSTANTIATE_TEST_SUITE_P(
    Radarcape, ReaderGpsAgreementTest,
    testing::Values(
        RadarcapeTime{"HourBehind", -3600, true,
                      "[reader][w]GPS time differs from the clock by -3599.8 s, using the clock\n"},
        // The next day, as the Radarcape's date puts it.
        RadarcapeTime{"ElevenHoursAhead", 11 * 3600, true,
                      "[reader][w]GPS time differs from the clock by 39600.3 s, using the clock\n"},
        RadarcapeTime{"OnTime", 0, true, nullptr},
        // Without a synchronised clock GPS time is the only time there is.
        RadarcapeTime{"HourBehindUnsynchronisedClock", -3600, false, nullptr},
        RadarcapeTime{"ElevenHoursAheadUnsynchronisedClock", 11 * 3600, false, nullptr}),
    [](const testing::TestParamInfo<RadarcapeTime>& info) { return std::string(info.param.what); });

// A resync failed while the sync count was low: the valid flag fell, the synchronisation holds.
TEST_F(ReaderRunTest, AClockSynchronisedForGpsTimeRefusesAWrongGpsTimeWithoutItsValidFlag) {
    m_clock_valid = false;
    m_clock_synchronised = true;
    const std::int64_t receiver = kEvening - 3600;
    m_gps.m_check = {true, 0, receiver / kDay};
    std::deque<Connection> script;
    script.push_back({0, 0, {{0, frame(1, 20, static_cast<std::uint32_t>(receiver % kDay))}}});
    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    const auto frames = ring_frames();
    ASSERT_EQ(frames.size(), 1U);
    EXPECT_EQ(frames[0].receive_time.tv_sec, kEvening);
    EXPECT_EQ(frames[0].timestamp_source, e_timestamp_source_t::SYSTEM_UNCERTAIN);
    EXPECT_THAT(out, testing::HasSubstr("GPS time differs from the clock by -3599.8 s"));
}

TEST_F(ReaderRunTest, GpsDisagreementIsReportedWhenItBeginsThenOncePerMinute) {
    constexpr auto kOnTime = static_cast<std::uint32_t>(kEvening % kDay);
    constexpr std::uint32_t kBehind = kOnTime - 3600;
    constexpr std::uint32_t kAhead = kOnTime + 600;
    m_gps.m_check = {true, 0, kEvening / kDay};
    std::vector<Step> steps = {
        {0, frame(1, 20, kOnTime)},
        {0, frame(2, 20, kBehind), 1s},   // begins: reported at once
        {0, frame(3, 20, kBehind), 30s},  // within the minute
        {0, frame(4, 20, kOnTime), 1s},
        {0, frame(5, 20, kAhead), 20s},  // begins again, still within the minute
        {0, frame(6, 20, kAhead), 9s},   // the minute is over
        {0, frame(7, 20, kAhead), 1s},
    };
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    testing::internal::CaptureStdout();
    run(std::move(script));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(occurrences(out, "GPS time differs"), 2U) << out;
    EXPECT_THAT(out, testing::HasSubstr("by -3599.8 s, using the clock\n"));
    EXPECT_THAT(out, testing::HasSubstr("by 600.3 s, using the clock\n"));
    std::vector<e_timestamp_source_t> sources;
    for (const ModeSMessage& message : ring_frames()) {
        sources.push_back(message.timestamp_source);
    }
    using Source = e_timestamp_source_t;
    EXPECT_THAT(sources, testing::ElementsAre(Source::GPS_VALIDATED, Source::SYSTEM_VALIDATED,
                                              Source::SYSTEM_VALIDATED, Source::GPS_VALIDATED,
                                              Source::SYSTEM_VALIDATED, Source::SYSTEM_VALIDATED,
                                              Source::SYSTEM_VALIDATED));
}

// Whether the reader said that a recording could not go on.
bool recording_complained(const std::string& err) {
    return err.find("will not write raw data!") != std::string::npos ||
           err.find("Raw recording stopped") != std::string::npos;
}

TEST_F(ReaderRunTest, RecordingRotatesAndSkipsAddressZero) {
    ScratchDir dir;
    OptionStore options({"--raw-record=yes", "--raw-base-path=" + dir.path().string()});
    m_rotation_bytes = 1;  // every chunk ends a file
    std::vector<Step> steps;
    for (std::uint32_t i = 1; i <= 3; ++i) {
        steps.push_back({0, frame(i)});
    }
    std::deque<Connection> script;
    script.push_back({0, 0, std::move(steps)});
    const std::string err = run_for_stderr(std::move(script));
    // The program clock stands still, so the file after the rotation takes the same second's
    // next free name.
    const std::string path = dir.file("raw_1700000000.zstd");
    EXPECT_FALSE(recording_complained(err)) << err;
    ASSERT_TRUE(std::filesystem::exists(path));
    EXPECT_GT(std::filesystem::file_size(path), 0U);
    EXPECT_TRUE(std::filesystem::exists(dir.file("raw_1700000000_1.zstd")));
    EXPECT_EQ(ring_addresses().size(), 3U);
}

TEST_F(ReaderRunTest, RecordingNeverFollowsALink) {
    ScratchDir dir;
    OptionStore options({"--raw-record=yes", "--raw-base-path=" + dir.path().string()});
    const std::string target = dir.file("elsewhere");
    std::filesystem::create_symlink(target, dir.file("raw_1700000000.zstd"));
    std::deque<Connection> script;
    script.push_back({0, 0, {{0, frame(1)}}});
    const std::string err = run_for_stderr(std::move(script));
    EXPECT_FALSE(recording_complained(err)) << err;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_GT(std::filesystem::file_size(dir.file("raw_1700000000_1.zstd")), 0U);
    EXPECT_EQ(ring_addresses().size(), 1U);
}

// Frames of `count` addresses from `first`: a chunk ends at each 256th new address.
std::vector<Step> frames_of_addresses(std::uint32_t first, std::uint32_t count) {
    std::vector<Step> steps;
    for (std::uint32_t i = first; i < first + count; ++i) {
        steps.push_back({0, frame(i)});
    }
    return steps;
}

TEST_F(ReaderRunTest, RecordingTakesTheNextFreeNamesOthersLeft) {
    ScratchDir dir;
    OptionStore options({"--raw-record=yes", "--raw-base-path=" + dir.path().string()});
    m_rotation_bytes = 1;
    // Names of the coming second made first, as another user could in a shared folder: files
    // and a link.
    const std::string target = dir.file("elsewhere");
    write_file(dir.file("raw_1700000000.zstd"), "planted");
    std::filesystem::create_symlink(target, dir.file("raw_1700000000_1.zstd"));
    write_file(dir.file("raw_1700000000_2.zstd"), "planted");
    std::deque<Connection> script;
    script.push_back({0, 0, frames_of_addresses(1, 600)});  // two full chunks and the last
    const std::string err = run_for_stderr(std::move(script));
    EXPECT_FALSE(recording_complained(err)) << err;
    EXPECT_EQ(read_file(dir.file("raw_1700000000.zstd")), "planted");
    EXPECT_EQ(read_file(dir.file("raw_1700000000_2.zstd")), "planted");
    EXPECT_FALSE(std::filesystem::exists(target));
    for (const char* name :
         {"raw_1700000000_3.zstd", "raw_1700000000_4.zstd", "raw_1700000000_5.zstd"}) {
        EXPECT_GT(std::filesystem::file_size(dir.file(name)), 0U) << name;
    }
    EXPECT_EQ(ring_addresses().size(), 600U);
}

TEST_F(ReaderRunTest, RecordingStopsOnceAConnectionBeforeTheBufferRoomOrAtAFailedWrite) {
    constexpr std::uint64_t kBound = std::uint64_t{40} << 20;  // 30 MB buffer + 10 MB free
    constexpr std::uint32_t kFrames = 800;                     // three full chunks and the last
    // The chunk sizes the recording will write, from the same writer on a string.
    std::vector<std::uint64_t> chunks;
    {
        std::ostringstream control;
        raw_writer::RecordingRawWriter writer(control);
        writer.set_flush_callback([&] { chunks.push_back(control.str().size()); });
        for (const Step& step : frames_of_addresses(1, kFrames)) {
            writer.push(step.message);
        }
        writer.flush(false);
        for (std::size_t i = chunks.size() - 1; i > 0; --i) {
            chunks[i] -= chunks[i - 1];
        }
        ASSERT_EQ(chunks.size(), 4U);
    }
    constexpr std::uint64_t kDisk = std::uint64_t{1} << 40;
    struct Row {
        const char* what;
        std::uint64_t size;       // of the file system; 0: it reports none
        std::uint64_t available;  // at the start
        int failing_from;         // writes from this one on (from 1) fail with ENOSPC; 0: none
        std::vector<const char*> lines;  // each printed once a connection
        std::size_t chunks_kept;         // of the connection's first file
    };
    const Row rows[] = {
        {"room for one chunk and a half",
         kDisk,
         kBound + chunks[0] + chunks[1] / 2,
         0,
         {"[reader][e]Raw recording stopped: less than 40 MB would be left available in "},
         1},
        {"every write after the first fails",
         kDisk,
         kBound + (std::uint64_t{1} << 30),
         2,
         {"[reader][e]Raw recording stopped: writing "},
         1},
        // A tmpfs without a size limit reports 0 blocks, of them 0 available.
        {"a file system of no size", 0, 0, 0, {"[reader][w]Raw recording: the room left on "}, 4},
        {"a file system of no size where every write after the first fails",
         0,
         0,
         2,
         {"[reader][w]Raw recording: the room left on ",
          "[reader][e]Raw recording stopped: writing "},
         1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ScratchDir dir;
        OptionStore options({"--raw-record=yes", "--raw-base-path=" + dir.path().string()});
        std::atomic<std::uint64_t> available{row.available};
        std::atomic<std::uint64_t> least{available.load()};
        std::atomic<int> writes{0};
        m_disk.space = [&](const std::string&) {
            return std::optional(
                std::filesystem::space_info{row.size, available.load(), available.load()});
        };
        m_disk.write = [&](int fd, const void* data, std::size_t size) -> ssize_t {
            if (++writes >= row.failing_from && row.failing_from != 0) {
                errno = ENOSPC;
                return -1;
            }
            const ssize_t n = ::write(fd, data, size);
            if (row.size != 0) {
                available -= static_cast<std::uint64_t>(n);
                least = std::min(least.load(), available.load());
            }
            return n;
        };
        std::deque<Connection> script;
        script.push_back({0, 0, frames_of_addresses(1, kFrames)});
        script.push_back({0, 0, frames_of_addresses(1, kFrames)});  // tries again
        const std::string err = run_for_stderr(std::move(script));
        for (const char* line : row.lines) {
            EXPECT_EQ(occurrences(err, line), 2U) << line << "\n" << err;
        }
        if (row.size != 0) {
            EXPECT_GE(least.load(), kBound);
        } else {
            EXPECT_EQ(err.find("less than"), std::string::npos) << err;
        }
        const std::uint64_t kept =
            std::accumulate(chunks.begin(), chunks.begin() + row.chunks_kept, std::uint64_t{0});
        std::error_code missing;
        EXPECT_EQ(std::filesystem::file_size(dir.file("raw_1700000000.zstd"), missing), kept)
            << missing.message();
        EXPECT_EQ(ring_addresses().size(), 2 * kFrames);
        m_stop.reset();
    }
}

TEST(ReaderThreadTest, StopsPromptlyAndTwice) {
    // A Beast receiver over TCP that never answers: the reader sits in its connect retries.
    SetReceiverForTest(ReceiverType::BeastAvr, "tcp://127.0.0.1:1");
    kivo::libcommon::StopSignal outer;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        MessageRing ring(true);
        // Seconds of ten: a retry wait the stop does not end lasts 50 s, far beyond what a
        // loaded machine adds to a prompt stop.
        const TestClock long_seconds(10s);
        ReaderDependencies seams;
        seams.ring = &ring;
        seams.clock = &long_seconds;
        ReaderThread reader(outer, seams);
        reader.start({});
        std::this_thread::sleep_for(50ms);
        const auto before = std::chrono::steady_clock::now();
        reader.stop();
        EXPECT_LT(std::chrono::steady_clock::now() - before, 30s)
            << "not the rest of the retry wait";
        reader.stop();
    }
    ReaderThread never_started(outer, {});
    never_started.stop();
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    SetReceiverForTest(ReceiverType::None);
}

// The driver each receiver type gets and the name the reader's lines give the receiver.
TEST(ReceiverPolicyTest, DriverAndNameOfEachType) {
    enum class Driver { none, sbs1_tcp, sbs1_usb, beast };
    struct Case {
        ReceiverType type;
        const char* configured_name;  // what the configuration step named the receiver
        Driver driver;
        const char* name;
        bool radio_off;
    };
    const Case cases[] = {
        {ReceiverType::Sbs1Tcp, "", Driver::sbs1_tcp, "SBSX-TCP", true},
        {ReceiverType::Sbs1Usb, "", Driver::sbs1_usb, "SBSX-USB", true},
        {ReceiverType::BeastAvr, "", Driver::beast, "unknown", false},
        {ReceiverType::BeastAvr, "Beast-TCP", Driver::beast, "Beast-TCP", false},
        {ReceiverType::Radarcape, "Beast", Driver::beast, "Radarcape", false},
        {ReceiverType::MicroAdsb, "", Driver::beast, "microADSB", false},
        // No driver: the reader ends the process.
        {ReceiverType::None, "", Driver::none, "", false},
        {ReceiverType::Sorvel, "", Driver::none, "", false},
        {ReceiverType::UatUdp, "", Driver::none, "", false},
        {ReceiverType::UatTcp, "", Driver::none, "", false},
    };
    const std::string saved_name = SetReceiverNameForTest("");
    kivo::libcommon::StopSignal stop;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        SetReceiverNameForTest(c.configured_name);
        const ReceiverPolicy* policy = receiver_policy(c.type);
        if (c.driver == Driver::none) {
            EXPECT_EQ(policy, nullptr);
            continue;
        }
        ASSERT_NE(policy, nullptr);
        const auto driver = policy->make(stop, kivo::libcommon::steady_clock());
        auto* const usb = dynamic_cast<cSBS1*>(driver.get());
        const bool tcp = dynamic_cast<cSBS1Tcp*>(driver.get()) != nullptr;
        const Driver made = dynamic_cast<BeastBase*>(driver.get()) != nullptr ? Driver::beast
                            : tcp                                             ? Driver::sbs1_tcp
                            : usb != nullptr                                  ? Driver::sbs1_usb
                                                                              : Driver::none;
        EXPECT_EQ(made, c.driver);
        EXPECT_EQ(receiver_display_name(*policy), c.name);
        EXPECT_EQ(policy->radio_off != nullptr, c.radio_off);
    }
    SetReceiverNameForTest(saved_name);
}

TEST(ReaderThreadTest, UnsupportedTypeEndsTheProcessWith255) {
    int status = -1;
    ReaderDependencies dependencies;
    dependencies.exit_process = [&status](int s) { status = s; };
    kivo::libcommon::StopSignal stop;
    testing::internal::CaptureStdout();
    SetReceiverForTest(ReceiverType::Sorvel);
    th_reader({}, receiver_policy(ReceiverType::Sorvel), nullptr, nullptr, dependencies, {}, stop);
    SetReceiverForTest(ReceiverType::None);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unsupported receiver type 8!\n");
    EXPECT_EQ(status, 255);
}

}  // namespace
}  // namespace kivo::decoder
