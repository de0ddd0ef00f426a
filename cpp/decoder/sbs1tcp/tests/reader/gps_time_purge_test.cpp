// Frames stamped with a Radarcape's GPS time, or refused it, through the processing thread's
// purge, which ages the table on the clock the stamps came from.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/reader/reader_thread.h>

#include "support/fake_gps_time.h"
#include "support/processing_test_support.h"

namespace {

using namespace processing_test;
using namespace std::chrono_literals;
using kivo::decoder::FrameProcessor;

constexpr std::int64_t kDay = 86400;
constexpr std::uint32_t kSending = 0x4840D6;
constexpr std::uint32_t kStopped = 0x3C6586;

struct ReceiverTime {
    const char* what;
    std::int64_t ahead;        // seconds the Radarcape's time lies ahead of the program clock
    bool gps_time;             // the record's GPS-time flag: its frames were stamped with GPS time
    bool clock_valid = true;   // the clock's valid flag
    bool synchronised = true;  // the clock is synchronised for GPS time: it judges GPS time
};

void PrintTo(const ReceiverTime& time, std::ostream* out) {
    *out << time.what;
}

class GpsTimePurgeTest : public testing::TestWithParam<ReceiverTime> {
protected:
    void SetUp() override {
        clear_table();
        h.dependencies.stamp_clock = &m_stamps;
        h.generate_json = true;
    }
    void TearDown() override { clear_table(); }

    // The addresses' Radarcape frames as the reader stamps them now, telling which clock it
    // stamped with: the receiver's time of day, which its GPS supervisor agrees with, dated
    // within 12 hours of the clock.
    void receive(FrameProcessor& processor, std::initializer_list<std::uint32_t> addresses) {
        const std::int64_t receiver = h.program + GetParam().ahead;
        m_gps.m_check = {true, 0, receiver / kDay};
        for (const std::uint32_t address : addresses) {
            ModeSMessage message = identification(address, "KLM1023");
            message.timestamp_kind = 20;
            message.seconds_of_day = static_cast<std::uint32_t>(receiver % kDay);
            const timeval now{static_cast<time_t>(h.program), 0};
            const kivo::decoder::ProgramClockTrust clock{GetParam().clock_valid,
                                                         GetParam().synchronised};
            kivo::decoder::stamp_receive_time(message, now, clock, &m_gps);
            kivo::decoder::note_stamp_clock(m_stamps, message, clock, h.steady);
            processor.process_mode_s(message);
        }
    }

    // The steady and the program clock move on together.
    void wait(std::chrono::seconds duration) {
        h.steady += duration;
        h.program += duration.count();
    }

    Harness h;
    reader_test::FakeGps m_gps;
    kivo::decoder::StampClock m_stamps;
};

TEST_P(GpsTimePurgeTest, PurgeKeepsTheSendingAndRemovesTheStopped) {
    FrameProcessor processor(h.wired(), h.options);
    receive(processor, {kSending, kStopped});
    wait(1s);
    receive(processor, {kSending, kStopped});  // both confirmed, in the table
    wait(19s);
    receive(processor, {kSending});
    wait(10s);
    processor.begin_turn();  // the first purge, 30 s after the start
    ASSERT_NE(find_record(kSending), nullptr);
    EXPECT_NE(find_record(kStopped), nullptr) << "heard 29 s ago";
    processor.end_turn();
    ASSERT_FALSE(h.lists.empty());
    EXPECT_NE(h.lists.back().find("\"4840d6\""), std::string::npos) << "listed, heard 10 s ago";
    EXPECT_NE(h.lists.back().find("\"3c6586\""), std::string::npos) << "listed, heard 29 s ago";
    EXPECT_EQ(find_record(kSending)->timestamp_gps != 0, GetParam().gps_time);
    wait(20s);
    receive(processor, {kSending});
    wait(10s);
    processor.begin_turn();
    EXPECT_NE(find_record(kSending), nullptr);
    EXPECT_EQ(find_record(kStopped), nullptr) << "heard 59 s ago";
    EXPECT_EQ(h.monitor.get("ac_map_size"), "1");
    // The receiver falls silent: its time goes on with the steady clock.
    wait(30s);
    processor.begin_turn();
    EXPECT_NE(find_record(kSending), nullptr) << "heard 40 s ago";
    wait(30s);
    processor.begin_turn();
    EXPECT_EQ(find_record(kSending), nullptr) << "heard 70 s ago";
}

INSTANTIATE_TEST_SUITE_P(
    Radarcape, GpsTimePurgeTest,
    testing::Values(ReceiverTime{"HourBehind", -3600, false},
                    // One failed resync early on clears the valid flag only.
                    ReceiverTime{"HourBehindValidFlagFallen", -3600, false, false},
                    ReceiverTime{"ElevenHoursAhead", 11 * 3600, false},
                    ReceiverTime{"OnTime", 0, true},
                    // A clock not synchronised for GPS time takes the receiver's time unjudged,
                    // and the table is aged on it.
                    ReceiverTime{"HourBehindNotSynchronised", -3600, true, false, false},
                    ReceiverTime{"HourAheadNotSynchronised", 3600, true, false, false},
                    ReceiverTime{"OnTimeNotSynchronised", 0, true, false, false}),
    [](const testing::TestParamInfo<ReceiverTime>& info) { return std::string(info.param.what); });

}  // namespace
