// A receiver's frames on one clock while the program clock has never synchronised: once the
// reader took the receiver's GPS time unjudged, frames without a GPS stamp take the receiver's
// time too, through the reader and the processing thread's table, purge and flight list.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sbs1tcp/processing/frame_processor.h>

#include "support/processing_test_support.h"
#include "support/reader_run_fixture.h"

namespace {

using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using reader_run::Connection;
using reader_run::kDay;
using reader_run::Step;
using namespace std::chrono_literals;
using Source = e_timestamp_source_t;

constexpr std::int64_t kMicro = 1'000'000;
// The receiver's time lies this far past a whole second of the program clock's, so a stamp
// taken from either clock shows which.
constexpr std::int64_t kReceiverFraction = 123'456;

class ReceiverTimeTest : public reader_run::ReaderRunTest {
protected:
    void SetUp() override {
        ReaderRunTest::SetUp();
        processing_test::clear_table();
        m_program_runs = true;
        m_clock_valid = false;  // never synchronised: NTP unreachable
        m_clock_synchronised = false;
    }
    void TearDown() override {
        processing_test::clear_table();
        ReaderRunTest::TearDown();
    }

    // The receiver's time in microseconds when the steady clock is `t_ms` past its start.
    std::int64_t receiver_us(std::int64_t t_ms) const {
        return (kEvening + m_ahead) * kMicro + kReceiverFraction + t_ms * 1000;
    }
    std::int64_t receiver_day() const { return (kEvening + m_ahead) / kDay; }

    // A Radarcape identification frame of the address carrying the receiver's time of day at
    // `t_ms`, or a time of day the GPS check refuses.
    ModeSMessage radarcape_frame(std::uint32_t address, std::int64_t t_ms, bool far = false) {
        ModeSMessage message = processing_test::identification(address, "KLM1023");
        const std::int64_t us = receiver_us(t_ms);
        message.timestamp_kind = 20;
        message.seconds_of_day = far ? kFarTods : static_cast<std::uint32_t>(us / kMicro % kDay);
        message.nanoseconds = static_cast<std::uint32_t>(us % kMicro * 1000);
        return message;
    }

    static std::int64_t stamp_us(const ModeSMessage& message) {
        return std::int64_t{message.receive_time.tv_sec} * kMicro + message.receive_time.tv_usec;
    }

    void prepare_gps() {
        m_gps.m_check = {true, 0, receiver_day()};
        m_gps.m_far_tods = kFarTods;
    }

    static constexpr std::uint32_t kFarTods = 7;
    std::int64_t m_ahead = -3600;  // seconds the receiver's time lies ahead of the program clock
};

// ----------------------------------------------------------------------------------------------
// The case that broke: never synchronised, GPS time lost and back every 5 s.

struct Offset {
    const char* what;
    std::int64_t ahead;  // seconds the receiver's time lies ahead of the program clock
};

void PrintTo(const Offset& offset, std::ostream* out) {
    *out << offset.what;
}

class ReceiverTimeFlappingTest : public ReceiverTimeTest,
                                 public testing::WithParamInterface<Offset> {
protected:
    static constexpr std::uint32_t kFirst = 0x400001;
    static constexpr std::uint32_t kAircraft = 4;
    static constexpr std::uint32_t kQuiet = kFirst + kAircraft - 1;  // silent from 24 s on
    static constexpr std::int64_t kQuietFromMs = 24'000;

    // GPS time is valid for 5 s from 1 s on, then not for 5 s, and so on; the purges at 30 and
    // 60 s fall 4 s into a phase without it.
    static bool gps_valid_at(std::int64_t t_ms) { return (t_ms - 1000) / 5000 % 2 == 0; }

    // One frame every 250 ms from `from_ms` until `end_ms`, each aircraft in turn; the frame
    // before was read at `previous_ms`.
    std::vector<Step> frames(std::int64_t previous_ms, std::int64_t from_ms, std::int64_t end_ms) {
        std::vector<Step> steps;
        for (std::int64_t t = from_ms; t < end_ms; t += 250) {
            const auto address = static_cast<std::uint32_t>(kFirst + t / 250 % kAircraft);
            if (address == kQuiet && t >= kQuietFromMs) {
                continue;
            }
            Step step{0, radarcape_frame(address, t), std::chrono::milliseconds(t - previous_ms),
                      true};
            step.before = [this, t] { m_gps.m_valid = gps_valid_at(t); };
            steps.push_back(std::move(step));
            previous_ms = t;
        }
        return steps;
    }

    // What the processing thread does with the frames of one read, checked as it goes.
    void process(kivo::decoder::FrameProcessor& processor) {
        for (const ModeSMessage& message : ring_frames()) {
            const std::int64_t t_ms = (stamp_us(message) - receiver_us(0)) / 1000;
            // Every stamp is the receiver's time at the frame's read, GPS-stamped or not.
            const std::int64_t own_us = (receiver_day() * kDay + message.seconds_of_day) * kMicro +
                                        message.nanoseconds / 1000;
            if (stamp_us(message) != own_us ||
                message.timestamp_source !=
                    (gps_valid_at(t_ms) ? Source::GPS_VALIDATED : Source::SYSTEM_UNCERTAIN)) {
                ++m_wrong_stamps;
            }
            const std::size_t lists = h.lists.size();
            processor.begin_turn();
            processor.process_mode_s(message);
            processor.end_turn();
            const std::uint32_t address = message.get_addr();
            if (const auto* record = processing_test::find_record(address)) {
                m_first_seen.try_emplace(address, record->first_seen);
                m_heard_from.try_emplace(address, steady_now());
            }
            for (const auto& [heard, first_seen] : m_first_seen) {
                const auto* record = processing_test::find_record(heard);
                m_removed += record == nullptr ? 1 : 0;
                m_recreated += record != nullptr && record->first_seen != first_seen ? 1 : 0;
            }
            if (h.lists.size() != lists) {
                for (const auto& entry : m_first_seen) {
                    const std::string listed = fmt::format("\"{:06x}\"", entry.first);
                    m_unlisted += h.lists.back().find(listed) == std::string::npos ? 1 : 0;
                }
            }
        }
    }

    processing_test::Harness h;
    std::map<std::uint32_t, std::int64_t> m_first_seen;  // of each record heard
    std::map<std::uint32_t, std::chrono::steady_clock::time_point> m_heard_from;
    int m_wrong_stamps = 0;
    int m_removed = 0;
    int m_recreated = 0;
    int m_unlisted = 0;
    int m_pushed_after_30s = 0;
    int m_young_to_mlat = 0;
};

TEST_P(ReceiverTimeFlappingTest, NoRecordStartsAfreshAndTheStampsKeepTheReceiversTime) {
    m_ahead = GetParam().ahead;
    prepare_gps();
    h.clock.steady_source = [this] { return steady_now(); };
    h.clock.program_source = [this](timeval& now) {
        now = {static_cast<time_t>(program_us() / kMicro),
               static_cast<suseconds_t>(program_us() % kMicro)};
        return m_clock_valid;
    };
    h.dependencies.stamp_clock = &m_stamps;
    h.generate_json = true;
    // Young as the MLAT push judges it: by the steady time since the record was made.
    h.mlat_push = [this](const processing_test::sAircraft& record, const ModeSMessage& frame,
                         std::int64_t) {
        const auto born = std::chrono::steady_clock::time_point(
            std::chrono::nanoseconds(std::max(record.first_seen, record.on_ground_since)));
        const auto heard = m_heard_from.find(frame.get_addr());
        if (heard != m_heard_from.end() && steady_now() - heard->second > 31s) {
            ++m_pushed_after_30s;
            m_young_to_mlat += steady_now() - born <= 30s ? 1 : 0;
        }
    };
    kivo::decoder::FrameProcessor processor(h.wired(), h.options);
    m_after_hook = [&] { process(processor); };
    std::deque<Connection> script;
    script.push_back({0, 0, frames(0, 1000, 36'750)});
    // Reconnected 2.5 s later, GPS time still not back.
    script.push_back({0, 0, frames(36'500, 39'000, 70'000)});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run(std::move(script));
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    process(processor);

    EXPECT_EQ(m_first_seen.size(), kAircraft);
    EXPECT_EQ(m_wrong_stamps, 0);
    EXPECT_EQ(m_removed, 0);
    EXPECT_EQ(m_recreated, 0);
    EXPECT_EQ(m_unlisted, 0);
    EXPECT_GT(m_pushed_after_30s, 0);
    EXPECT_EQ(m_young_to_mlat, 0);
    EXPECT_EQ(h.monitor.get("ac_map_size"), std::to_string(kAircraft)) << "after the 60 s purge";
    EXPECT_EQ(m_stamps.receiver_seconds(steady_now()), receiver_us(69'750) / kMicro);
}

INSTANTIATE_TEST_SUITE_P(Radarcape, ReceiverTimeFlappingTest,
                         testing::Values(Offset{"HourBehind", -3600}, Offset{"HourAhead", 3600}),
                         [](const testing::TestParamInfo<Offset>& info) {
                             return std::string(info.param.what);
                         });

// ----------------------------------------------------------------------------------------------
// When frames change clock: the program clock's synchronisation and GPS time coming and going.

enum class Clock { gps, receiver, program };

// One frame, 1.5 s after the one before, and what holds as the reader takes it.
struct Read {
    bool gps_valid = true;
    bool far = false;  // its time of day is one the GPS check refuses
    bool synchronised = false;
    Clock stamped = Clock::gps;
    bool reconnect = false;  // read on a new connection, after a silence of 10 s
};

struct ClockRow {
    const char* what;
    std::int64_t ahead;  // seconds the receiver's time lies ahead of the program clock
    bool use_gps;
    std::vector<Read> reads;
    bool receiver_time_after;  // the stamp clock holds the receiver's time at the end
};

void PrintTo(const ClockRow& row, std::ostream* out) {
    *out << row.what;
}

class ReceiverTimeClockTest : public ReceiverTimeTest,
                              public testing::WithParamInterface<ClockRow> {};

TEST_P(ReceiverTimeClockTest, EachFrameOnTheClockItsMomentGives) {
    const ClockRow& row = GetParam();
    m_ahead = row.ahead;
    prepare_gps();
    std::deque<Connection> script(1);
    std::vector<std::int64_t> read_at;
    std::int64_t t = 0;
    for (const Read& read : row.reads) {
        if (read.reconnect) {
            script.emplace_back();
            t += 10'000;
        }
        t += 1500;
        Step step{0, radarcape_frame(0x400001, t, read.far), 1500ms};
        if (read.reconnect) {
            step.advance += 10s;
        }
        step.before = [this, read] {
            m_gps.m_valid = read.gps_valid;
            m_clock_synchronised = read.synchronised;
            m_clock_valid = read.synchronised;
        };
        script.back().steps.push_back(std::move(step));
        read_at.push_back(t);
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run(std::move(script), row.use_gps);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    const auto frames = ring_frames();
    ASSERT_EQ(frames.size(), row.reads.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        const Read& read = row.reads[i];
        const std::int64_t program = kEvening * kMicro + read_at[i] * 1000;
        EXPECT_EQ(stamp_us(frames[i]),
                  read.stamped == Clock::program ? program : receiver_us(read_at[i]));
        const Source system =
            read.synchronised ? Source::SYSTEM_VALIDATED : Source::SYSTEM_UNCERTAIN;
        EXPECT_EQ(frames[i].timestamp_source,
                  read.stamped == Clock::gps ? Source::GPS_VALIDATED : system);
    }
    const auto receiver = m_stamps.receiver_seconds(steady_now());
    EXPECT_EQ(receiver.has_value(), row.receiver_time_after);
    if (receiver) {
        EXPECT_EQ(*receiver, receiver_us(t) / kMicro);
    }
}

constexpr Read kGps{true, false, false, Clock::gps};
constexpr Read kLost{false, false, false, Clock::receiver};
constexpr Read kFar{true, true, false, Clock::receiver};

INSTANTIATE_TEST_SUITE_P(
    Radarcape, ReceiverTimeClockTest,
    testing::Values(
        // Until the first GPS stamp there is no receiver's time to take.
        ClockRow{"LostBeforeTheFirstGpsStamp",
                 -3600,
                 true,
                 {{false, false, false, Clock::program}, kGps, kLost},
                 true},
        // A time of day the GPS check refuses is as good as GPS time lost.
        ClockRow{"TimeOfDayRefused", 3600, true, {kGps, kFar, kLost, kFar}, true},
        // The receiver's time lasts through the silence of a reconnection.
        ClockRow{"AcrossAReconnection",
                 -3600,
                 true,
                 {kGps, kLost, {false, false, false, Clock::receiver, true}, kLost},
                 true},
        // The first sync during a phase without GPS time: the program clock from that frame.
        ClockRow{
            "FirstSyncWhileGpsTimeIsLost",
            -3600,
            true,
            {kGps, kLost, {false, false, true, Clock::program}, {true, true, true, Clock::program}},
            false},
        // The sync lapses: the program clock until GPS time is taken unjudged again.
        ClockRow{"AfterTheSyncLapses",
                 0,
                 true,
                 {kGps,
                  kLost,
                  {true, false, true, Clock::gps},
                  {false, false, false, Clock::program},
                  {true, true, false, Clock::program},
                  kGps,
                  kLost},
                 true},
        // A synchronised clock as before: GPS time more than 5 s off refused, a lost one too.
        ClockRow{"SynchronisedAsBefore",
                 -3600,
                 true,
                 {{true, false, true, Clock::program}, {false, false, true, Clock::program}},
                 false},
        // A Beast never takes a GPS stamp.
        ClockRow{"Beast", 0, false, {{true, false, false, Clock::program}}, false}),
    [](const testing::TestParamInfo<ClockRow>& info) { return std::string(info.param.what); });

}  // namespace
