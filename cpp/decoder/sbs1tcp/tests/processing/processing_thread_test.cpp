// The processing thread: confirmation, purges, fan-out and its passes.

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <sbs1tcp/feed/legacy_feed_output.h>
#include <sbs1tcp/mlat/mlat_push.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/reader/stamp_clock.h>
#include <test_support/eventually.h>

#include "support/processing_test_support.h"

namespace {

using namespace processing_test;
using namespace std::chrono_literals;
using kivo::decoder::FrameProcessor;
using kivo::decoder::ReceivedMessage;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::uint32_t kAddress = 0x4840D6;
constexpr std::uint32_t kAltitude13 = 0x1690;  // 35000 ft
// A UAT type 1 body at 40 N 105 W with callsign UAL123, from address a1b2c3 (the qualifier in
// byte 0 follows the line's two-digit prefix).
const std::string kUatBody = "a1b2c338e38f6aaaaa0f18019619e0b00afa836a18840000000200000000000000";

class ProcessingTest : public testing::Test {
protected:
    void SetUp() override { clear_table(); }
    void TearDown() override { clear_table(); }

    // Each frame a second after the one before, so none is a duplicate.
    ModeSMessage frame_of(unsigned df, std::uint32_t address = kAddress) {
        ++m_second;
        return df == 17 ? identification(address, "KLM1023", m_second)
                        : short_frame(df, address, kAltitude13, m_second);
    }
    ModeSMessage ident(const std::string& callsign, std::uint32_t address = kAddress) {
        return identification(address, callsign, ++m_second);
    }

    std::int32_t m_second = kStart;

    Harness h;
};

TEST_F(ProcessingTest, ConfirmationGate) {
    struct Row {
        const char* what;
        std::vector<unsigned> dfs;
        bool in_table;
        std::uint32_t replies_decoded;  // DF4 altitude replies that reached the decoder
    };
    const Row rows[] = {
        // The first DF11/17/18 of an address is never decoded.
        {"first DF11", {11}, false, 0},
        {"first DF17", {17}, false, 0},
        // The second one is, and the address is confirmed from then on.
        {"second DF11", {11, 11}, true, 0},
        {"DF17 then DF11", {17, 11}, true, 0},
        {"DF4 after confirmation", {11, 11, 4, 4}, true, 2},
        // Other formats neither count towards the confirmation nor pass before it.
        {"only DF4", {4, 4, 4, 4}, false, 0},
        {"DF4 before the second DF11", {11, 4, 11, 4}, true, 1},
    };
    for (const Row& row : rows) {
        clear_table();
        FrameProcessor processor(h.wired(), h.options);
        for (const unsigned df : row.dfs) {
            processor.process_mode_s(frame_of(df));
        }
        const sAircraft* record = find_record(kAddress);
        EXPECT_EQ(record != nullptr, row.in_table) << row.what;
        if (record != nullptr) {
            EXPECT_EQ(record->altitude_reply_history.pushes, row.replies_decoded) << row.what;
        }
    }
    // Every frame is counted by its format, decoded or not.
    EXPECT_EQ(h.stats[4].load(), 2u + 4u + 2u);
    EXPECT_EQ(h.stats[11].load(), 1u + 2u + 1u + 2u + 2u);
}

TEST_F(ProcessingTest, ConfirmationLapsesAtTheSweepAfterTwoMinutes) {
    FrameProcessor processor(h.wired(), h.options);
    processor.process_mode_s(frame_of(11, 0x111111));
    processor.process_mode_s(frame_of(11, 0x111111));
    h.steady += 2min;  // 0x111111 was last counted 120 s ago: kept
    processor.process_mode_s(frame_of(11, 0x222222));
    processor.process_mode_s(frame_of(11, 0x222222));
    h.steady += 1s;
    for (int i = 0; i < 7; ++i) {
        processor.purge();
    }
    EXPECT_EQ(processor.confirmation_entries(), 2u) << "swept on every 8th purge only";
    processor.purge();
    EXPECT_EQ(processor.confirmation_entries(), 1u);
    EXPECT_EQ(h.monitor.get("d11_map_size"), "1");
    // The lapsed address needs two DF11/17/18 frames again.
    clear_table();
    processor.process_mode_s(frame_of(4, 0x111111));
    processor.process_mode_s(frame_of(11, 0x111111));
    EXPECT_EQ(find_record(0x111111), nullptr);
    processor.process_mode_s(frame_of(11, 0x111111));
    EXPECT_NE(find_record(0x111111), nullptr);
}

// Records and squawks aged both ways from the loop time: a record stamped ahead of it (the
// clock went back since) goes as one stamped behind it does.
TEST_F(ProcessingTest, PurgeAgesRecordsAndSquawks) {
    struct Row {
        std::uint32_t address;
        std::int64_t heard;                  // the last message, seconds from the loop time
        bool reported;                       // reported to BaseStation clients
        std::optional<std::int64_t> squawk;  // the squawk's update, seconds from the loop time
        bool kept;
        bool squawk_kept;
    };
    const Row rows[] = {
        {0x000045, -45, false, {}, true, false},     // exactly 45 s stays
        {0x000046, -46, true, {}, false, false},     // goes, with its removal lines
        {0x000047, -47, false, {}, false, false},    // never reported: goes without them
        {0x100045, 45, true, {}, true, false},       // 45 s ahead stays
        {0x100046, 46, true, {}, false, false},      // 46 s ahead goes, with its removal lines
        {0x186400, 86400, false, {}, false, false},  // a day ahead goes
        // A squawk not refreshed for more than 600 s loses its bit; the record stays.
        {0x000600, 0, false, -600, true, true},
        {0x000601, 0, false, -601, true, false},
        {0x100600, 0, false, 600, true, true},
        {0x100601, 0, false, 601, true, false},  // ahead as well
    };
    for (const Row& row : rows) {
        sAircraft& record = kivo::decoder::g_ac_map[row.address];
        record.address = row.address;
        record.last_message_time = {static_cast<std::uint32_t>(kStart + row.heard), 999999};
        record.basestation_valid = row.reported ? 1 : 0;
        if (row.squawk) {
            record.valid = bit::mask(bit::squawk) | bit::mask(bit::altitude);
            record.squawk_history.push(0x7700, 0);
            record.update_time[bit::squawk] = static_cast<std::uint32_t>(kStart + *row.squawk);
        }
    }
    std::vector<std::uint32_t> removal_lines;
    h.basestation = [&](sAircraft& record, unsigned char kind) {
        EXPECT_EQ(kind, 255);
        removal_lines.push_back(record.address);
    };

    FrameProcessor processor(h.wired(), h.options);
    processor.begin_turn();
    EXPECT_EQ(kivo::decoder::g_ac_map.size(), std::size(rows))
        << "the first purge is due 30 s after start";
    h.steady += 30s;
    processor.begin_turn();

    std::vector<std::uint32_t> expected_lines;
    for (const Row& row : rows) {
        const sAircraft* record = find_record(row.address);
        EXPECT_EQ(record != nullptr, row.kept) << std::hex << row.address;
        if (row.reported && !row.kept) {
            expected_lines.push_back(row.address);
        }
        if (record != nullptr && row.squawk) {
            EXPECT_EQ(record->valid,
                      bit::mask(bit::altitude) | (row.squawk_kept ? bit::mask(bit::squawk) : 0))
                << std::hex << row.address;
            EXPECT_EQ(record->squawk_history.newest() != nullptr, row.squawk_kept)
                << std::hex << row.address;
        }
    }
    std::sort(removal_lines.begin(), removal_lines.end());
    EXPECT_EQ(removal_lines, expected_lines) << "removal lines once for each reported record gone";
    EXPECT_EQ(h.monitor.get("ac_map_size"), "6");
}

// Program seconds past 2^31 (2038-01-19T03:14:08Z): a record heard 45 s ago stays, one heard
// 46 s ago goes, also when the two lie either side of that second; the same ahead.
TEST_F(ProcessingTest, PurgeAgesRecordsPast2038) {
    struct Row {
        std::uint32_t address;
        std::int64_t heard;  // the last message, seconds from the loop time
        bool kept;
    };
    const Row rows[] = {
        {1, -45, true}, {2, -46, false}, {3, 45, true}, {4, 46, false}, {5, 86400, false},
    };
    for (const std::int64_t now : {2'147'483'668LL, 2'147'484'648LL}) {
        clear_table();
        h.program = now;
        for (const Row& row : rows) {
            sAircraft& record = kivo::decoder::g_ac_map[row.address];
            record.address = row.address;
            record.last_message_time.tv_sec = static_cast<std::uint32_t>(now + row.heard);
        }
        FrameProcessor processor(h.wired(), h.options);
        processor.begin_turn();
        h.steady += 30s;
        processor.begin_turn();
        for (const Row& row : rows) {
            EXPECT_EQ(find_record(row.address) != nullptr, row.kept) << now << " " << row.heard;
        }
    }
}

// A frame stamped more than 45 s before its record's last message (the clock went back since)
// starts the record afresh: removed as the purge removes it, then made again, so none of the
// fields heard before stays stamped ahead of the frames heard from now on.
TEST_F(ProcessingTest, FrameFarBeforeItsRecordStartsItAfresh) {
    struct Row {
        const char* what;
        bool uat;
        std::int64_t behind;  // how far the frame's stamp lies before the record's last message
        bool afresh;
    };
    const Row rows[] = {
        {"a day before", false, 86400, true},
        {"46 s before", false, 46, true},
        {"45 s before", false, 45, false},
        {"an hour after", false, -3600, false},
        {"a UAT message a day before", true, 86400, true},
    };
    constexpr std::uint32_t kUatAddress = 0xa1b2c3;
    h.start_mlat = false;
    h.basestation = [this](sAircraft& record, unsigned char kind) {
        if (kind != 255) {
            record.basestation_valid = record.valid;  // reported, as the BaseStation output notes
        }
        h.note("bs:" + std::to_string(kind));
    };
    for (const Row& row : rows) {
        clear_table();
        FrameProcessor processor(h.wired(), h.options);
        const auto before = static_cast<std::uint32_t>(kStart + row.behind);
        const auto frame_at = [&](std::uint32_t seconds, std::uint32_t altitude) {
            if (row.uat) {
                kivo::libdecode::UATMessage message("-08" + kUatBody);
                message.receive_time = {seconds, 0};
                processor.process(ReceivedMessage{message});
            } else {
                processor.process_mode_s(short_frame(4, kAddress, altitude, seconds));
            }
        };
        if (!row.uat) {
            processor.process_mode_s(short_frame(11, kAddress, 0, before));
            processor.process_mode_s(short_frame(11, kAddress, 0, before));
        }
        frame_at(before, kAltitude13);
        if (!row.uat) {
            // An identity, which the later frames do not bring.
            processor.process_mode_s(short_frame(5, kAddress, 0x0808, before));
        }
        const std::uint32_t address = row.uat ? kUatAddress : kAddress;
        ASSERT_NE(find_record(address), nullptr) << row.what;
        const std::int64_t made = find_record(address)->first_seen;
        h.take_calls();
        h.steady += 1s;

        frame_at(kStart, 0x1590);  // 34000 ft
        const sAircraft* record = find_record(address);
        ASSERT_NE(record, nullptr) << row.what;
        EXPECT_EQ(record->first_seen != made, row.afresh) << row.what;
        EXPECT_EQ(record->last_message_time.tv_sec, static_cast<std::uint32_t>(kStart)) << row.what;
        if (!row.uat) {
            const std::vector<std::string> lines = row.afresh
                                                       ? std::vector<std::string>{"bs:255", "bs:4"}
                                                       : std::vector<std::string>{"bs:4"};
            EXPECT_EQ(h.take_calls(), lines) << row.what;
        }
        if (row.afresh) {
            for (unsigned b = 0; b < 64; ++b) {
                EXPECT_LE(record->update_time[b], static_cast<std::uint32_t>(kStart))
                    << row.what << " bit " << b;
            }
        }
    }
}

TEST_F(ProcessingTest, FanOutInOrderAndGated) {
    FakeTarsk tarsk(h.calls, 1u << 17);
    struct Step {
        const char* what;
        ModeSMessage frame;
        bool feed_ready;
        std::vector<std::string> calls;
    };
    // The feeds take a pass's frames at its flush, each in its own order: which hand-offs a
    // frame reaches counts here, not their order across the feeds.
    const Step steps[] = {
        {"unconfirmed", frame_of(11), true, {}},
        {"nothing updated by a DF11", frame_of(11), true, {}},
        // An identification with a new candidate callsign: the category goes on, but nothing
        // the legacy feed takes.
        {"candidate", ident("KLM1023"), true, {"bs:17", "mlat:17", "tarsk:17"}},
        // The confirmed callsign goes everywhere.
        {"callsign", ident("KLM1023"), true, {"bs:17", "feed", "mlat:17", "tarsk:17"}},
        // Reply altitudes are not among the fed fields until three agree, and DF4 is not in
        // the tarsk mask.
        {"reply altitude", frame_of(4), true, {"bs:4", "mlat:4"}},
        {"second reply altitude", frame_of(4), true, {"bs:4", "mlat:4"}},
        {"agreeing altitude, feed not ready", frame_of(4), false, {"bs:4", "mlat:4"}},
        {"agreeing altitude", frame_of(4), true, {"bs:4", "feed", "mlat:4"}},
    };
    FrameProcessor processor(h.wired(&tarsk), h.options);
    for (const Step& step : steps) {
        h.feed_ready = step.feed_ready;
        processor.process_mode_s(step.frame);
        processor.flush_pass();
        std::vector<std::string> calls = h.take_calls();
        std::sort(calls.begin(), calls.end());
        EXPECT_EQ(calls, step.calls) << step.what;
        if (const sAircraft* record = find_record(kAddress)) {
            EXPECT_EQ(record->updated, 0u) << step.what;
        }
    }
}

// An output that notes each call by its name.
class NotingOutput final : public kivo::decoder::FrameOutput {
public:
    NotingOutput(std::string name, std::vector<std::string>& calls)
        : m_name(std::move(name)), m_calls(calls) {}
    void take(const kivo::decoder::FrameChange&) override { m_calls.push_back("take " + m_name); }
    void end_pass() override { m_calls.push_back("end " + m_name); }
    void take_uat(const sAircraft&) override { m_calls.push_back("uat " + m_name); }
    void purging(sAircraft&) override { m_calls.push_back("purging " + m_name); }

private:
    std::string m_name;
    std::vector<std::string>& m_calls;
};

// The legacy feed's output, noting each call before its own work.
class NotingFeed final : public kivo::decoder::LegacyFeedOutput {
public:
    NotingFeed(std::vector<std::string>& calls, const kivo::decoder::DaemonClock& clock)
        : LegacyFeedOutput(clock, FrameProcessor::kPassMessages), m_calls(calls) {}
    void take(const kivo::decoder::FrameChange& change) override {
        m_calls.push_back("take legacy");
        LegacyFeedOutput::take(change);
    }
    void end_pass() override {
        m_calls.push_back("end legacy");
        LegacyFeedOutput::end_pass();
    }
    void take_uat(const sAircraft& aircraft) override {
        m_calls.push_back("uat legacy");
        LegacyFeedOutput::take_uat(aircraft);
    }
    void purging(sAircraft&) override { m_calls.push_back("purging legacy"); }

private:
    bool sender_ready() const override { return true; }
    kivo::decoder::FeedFlags feed_flags() const override { return {false, true, false, false}; }
    void push_pb_payloads(std::span<kivo::decoder::FeedPayload>) override {}

    std::vector<std::string>& m_calls;
};

// A frame reaches the outputs in the order tarsk, MLAT, legacy feed, local output, and so do a
// UAT record and the purge; a pass is handed over local output first, then tarsk, the legacy
// feed and MLAT. An output not built is skipped.
TEST_F(ProcessingTest, OutputsTakeFramesAndEndPassesInTheirOrders) {
    std::vector<std::string> calls;
    NotingOutput tarsk("tarsk", calls);
    NotingOutput mlat("mlat", calls);
    NotingFeed legacy(calls, h.clock);
    NotingOutput local("local", calls);
    struct Row {
        const char* what;
        kivo::decoder::ProcessingOutputs outputs;
        std::vector<std::string> frame_and_pass;
        std::vector<std::string> purge_and_pass;
        std::vector<std::string> uat_and_pass;
    };
    const Row rows[] = {
        {"all four",
         {&tarsk, &mlat, &legacy, &local},
         {"take tarsk", "take mlat", "take legacy", "take local", "end local", "end tarsk",
          "end legacy", "end mlat"},
         {"purging tarsk", "purging mlat", "purging legacy", "purging local", "end local",
          "end tarsk", "end legacy", "end mlat"},
         {"uat tarsk", "uat mlat", "uat legacy", "uat local", "end local", "end tarsk",
          "end legacy", "end mlat"}},
        // No tarsk controller, MLAT off.
        {"legacy feed and local output",
         {nullptr, nullptr, &legacy, &local},
         {"take legacy", "take local", "end local", "end legacy"},
         {"purging legacy", "purging local", "end local", "end legacy"},
         {"uat legacy", "uat local", "end local", "end legacy"}},
        // No legacy sender either: a UAT record still reaches the outputs that are built.
        {"tarsk and local output",
         {&tarsk, nullptr, nullptr, &local},
         {"take tarsk", "take local", "end local", "end tarsk"},
         {"purging tarsk", "purging local", "end local", "end tarsk"},
         {"uat tarsk", "uat local", "end local", "end tarsk"}},
    };
    for (const Row& row : rows) {
        clear_table();
        h.dependencies.outputs = row.outputs;
        FrameProcessor processor(h.dependencies, h.options);
        processor.process_mode_s(frame_of(11));
        processor.process_mode_s(frame_of(11));  // confirmed; a DF11 updates nothing
        calls.clear();
        processor.process_mode_s(ident("KLM1023"));
        processor.flush_pass();
        EXPECT_EQ(std::exchange(calls, {}), row.frame_and_pass) << row.what;
        h.steady += 30s;  // the purge is due
        h.program = kStart + 100;
        processor.begin_turn();
        EXPECT_EQ(std::exchange(calls, {}), row.purge_and_pass) << row.what;
        kivo::libdecode::UATMessage uat("-08" + kUatBody);
        uat.receive_time = {kStart + 100, 0};
        processor.process(ReceivedMessage{uat});
        processor.flush_pass();
        EXPECT_EQ(std::exchange(calls, {}), row.uat_and_pass) << row.what;
    }
}

// A record counts as young for MLAT (its frames go without the server's approval) for 30 s
// after it was made and after it went on the ground, both on the thread's clock: the choice is
// made on that clock as the MLAT client makes it, far from the real steady time.
TEST_F(ProcessingTest, YoungAircraftChoiceFollowsTheThreadsClock) {
    using kivo::decoder::mlat::FrameChoice;
    constexpr std::uint64_t kAirborne = std::uint64_t{11} << 51 | std::uint64_t{0xB50} << 36;
    constexpr std::uint64_t kSurface = std::uint64_t{6} << 51;
    h.steady = std::chrono::steady_clock::time_point{} + 100'000h;
    kivo::decoder::mlat::ApprovedAircraftList approved;
    std::vector<FrameChoice> choices;
    h.mlat_push = [&](const sAircraft& record, const ModeSMessage& frame, std::int64_t time) {
        const kivo::decoder::mlat::PushSettings settings{.ready = true, .without_gps = true};
        choices.push_back(
            kivo::decoder::mlat::choose_frame(record, frame, {.program = time, .table = time},
                                              h.clock.steady_now(), settings, approved)
                .choice);
    };
    struct Step {
        const char* what;
        std::chrono::seconds later;  // on the thread's clock, before the frame
        std::uint64_t me;
        std::vector<FrameChoice> choices;  // of this frame
    };
    const Step steps[] = {
        {"unconfirmed: no record yet", 0s, kAirborne, {}},
        {"the record is made", 0s, kAirborne, {FrameChoice::add}},
        {"30 s old", 30s, kAirborne, {FrameChoice::add}},
        {"31 s old, never approved", 1s, kAirborne, {FrameChoice::skip}},
        {"on the ground now", 60s, kSurface, {FrameChoice::add}},
        {"31 s on the ground", 31s, kSurface, {FrameChoice::skip}},
    };
    FrameProcessor processor(h.wired(), h.options);
    processor.begin_turn();  // the loop time, which the approval test compares
    for (const Step& step : steps) {
        h.steady += step.later;
        processor.process_mode_s(extended_squitter(kAddress, step.me, ++m_second));
        EXPECT_EQ(std::exchange(choices, {}), step.choices) << step.what;
    }
}

// MLAT is handed the table's time, read at the top of the turn beside the loop time: the
// receiver's time while the reader's stamps are that, else the program clock's.
TEST_F(ProcessingTest, MlatIsHandedTheTablesTimeBesideTheLoopTime) {
    struct Row {
        const char* what;
        bool stamp_clock;
        std::optional<std::int64_t> receiver_ahead;  // none: the stamps are the program clock's
    };
    const Row rows[] = {
        {"no stamp clock (the UAT reader)", false, std::nullopt},
        {"stamps on the program clock", true, std::nullopt},
        {"the receiver's time an hour ahead", true, 3600},
        {"the receiver's time 30 s behind", true, -30},
    };
    for (const Row& row : rows) {
        clear_table();
        kivo::decoder::StampClock stamps;
        const std::int64_t program = h.program;
        if (row.receiver_ahead) {
            stamps.took_receiver_time((program + *row.receiver_ahead) * 1'000'000 + 250'000,
                                      h.steady);
        }
        h.dependencies.stamp_clock = row.stamp_clock ? &stamps : nullptr;
        std::vector<std::pair<std::int64_t, std::int64_t>> handed;  // loop time, table time
        h.mlat_change = [&handed](const kivo::decoder::FrameChange& change) {
            handed.emplace_back(change.loop_time, change.table_time);
        };
        FrameProcessor processor(h.wired(), h.options);
        processor.begin_turn();
        // Within the turn neither time is read again.
        h.steady += 2s;
        h.program += 2;
        processor.process_mode_s(frame_of(17));
        processor.process_mode_s(frame_of(17));  // confirmed: the record is made and changed
        const std::int64_t table = program + row.receiver_ahead.value_or(0);
        EXPECT_EQ(handed, (std::vector<std::pair<std::int64_t, std::int64_t>>{{program, table}}))
            << row.what;
        h.dependencies.stamp_clock = nullptr;
    }
}

// A feed that is off is never handed anything; switched on again it takes the very next
// pass's frames, in their order, in one hand-off per pass.
TEST_F(ProcessingTest, FeedOffTakesNothingAndOnTakesEachPassInOneHandOff) {
    FakeTarsk tarsk(h.calls, 1u << 17);
    bool mlat_on = true;
    h.mlat_ready = [&mlat_on] { return mlat_on; };
    struct Feed {
        const char* name;
        std::function<void(bool)> switch_on;
        std::vector<std::uint32_t>& taken;
        const int* hand_offs;  // null: MLAT batches on this thread, frame by frame
    };
    const Feed feeds[] = {
        {"tarsk", [&](bool on) { tarsk.taking = on; }, tarsk.addresses, &tarsk.hand_offs},
        {"legacy", [&](bool on) { h.feed_ready = on; }, h.feed_addresses, &h.feed_hand_offs},
        {"mlat", [&](bool on) { mlat_on = on; }, h.mlat_addresses, nullptr},
    };
    constexpr std::uint32_t kOther = 0x3C6586;
    for (const Feed& feed : feeds) {
        SCOPED_TRACE(feed.name);
        clear_table();
        FrameProcessor processor(h.wired(&tarsk), h.options);
        for (const std::uint32_t address : {kAddress, kOther, kAddress, kOther}) {
            processor.process_mode_s(frame_of(11, address));
        }
        for (const bool on : {false, true, false, true}) {
            feed.switch_on(on);
            feed.taken.clear();
            const int hand_offs_before = feed.hand_offs != nullptr ? *feed.hand_offs : 0;
            // Candidate callsigns first, then the repeats that confirm them.
            for (int i = 0; i < 2; ++i) {
                processor.process_mode_s(ident("KLM1023", kAddress));
                processor.process_mode_s(ident("DLH456", kOther));
            }
            processor.flush_pass();
            const std::vector<std::uint32_t> expected =
                on ? std::vector<std::uint32_t>{kAddress, kOther, kAddress, kOther}
                   : std::vector<std::uint32_t>{};
            EXPECT_EQ(feed.taken, expected) << (on ? "on" : "off");
            if (feed.hand_offs != nullptr) {
                EXPECT_EQ(*feed.hand_offs - hand_offs_before, on ? 1 : 0) << (on ? "on" : "off");
            }
        }
    }
    h.take_calls();
}

TEST_F(ProcessingTest, LocalOutputByType) {
    struct Row {
        int output_type;
        bool mlat;
        std::vector<std::string> calls;
    };
    const Row rows[] = {
        {kivo::decoder::kOutputDecodedText, false, {"text:2023-11-14"}},
        {kivo::decoder::kOutputBaseStation, true, {"mlat:4", "bs:4"}},
        {kivo::decoder::kOutputNone, false, {}},
    };
    for (const Row& row : rows) {
        clear_table();
        h.local.set_output_type(row.output_type);
        h.start_mlat = row.mlat;
        FrameProcessor processor(h.wired(), h.options);
        processor.process_mode_s(frame_of(11));
        processor.process_mode_s(frame_of(11));
        processor.process_mode_s(frame_of(4));
        EXPECT_EQ(h.take_calls(), row.calls) << row.output_type;
    }
}

// The second candidate equal to another aircraft's callsign raises both thresholds even though
// the decode reports nothing else.
TEST_F(ProcessingTest, CallsignCheckOnNewCandidate) {
    struct Row {
        const char* what;
        std::uint32_t other;
        const char* other_callsign;
        const char* candidate;
        std::uint32_t raise;
    };
    const Row rows[] = {
        {"one bit apart, airline form", kAddress ^ 0x000001, "KLM1023", "KLM1023", 6},
        {"two bits apart, no airline form", kAddress ^ 0x000101, "N123AB", "N123AB", 4},
        {"far apart, airline form", 0x123456, "KLM1023", "KLM1023", 2},
        {"far apart, no airline form", 0x123456, "N123AB", "N123AB", 0},
        {"other callsign", kAddress ^ 0x000001, "KLM1024", "KLM1023", 0},
    };
    for (const Row& row : rows) {
        clear_table();
        sAircraft& other = kivo::decoder::g_ac_map[row.other];
        other.address = row.other;
        other.callsign = row.other_callsign;
        other.callsign_threshold = 4;
        const std::string candidate = row.candidate;
        FrameProcessor processor(h.wired(), h.options);
        processor.process_mode_s(frame_of(11));
        processor.process_mode_s(frame_of(11));
        processor.process_mode_s(ident(candidate));
        const sAircraft* record = find_record(kAddress);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->candidate_callsign, candidate) << row.what;
        EXPECT_EQ(record->callsign_threshold, 4 + row.raise) << row.what;
        EXPECT_EQ(find_record(row.other)->callsign_threshold, 4 + row.raise) << row.what;
        // A repeat of the same candidate is no new candidate.
        processor.process_mode_s(ident(candidate));
        EXPECT_EQ(find_record(row.other)->callsign_threshold, 4 + row.raise) << row.what;
    }
    h.take_calls();
}

TEST_F(ProcessingTest, UatMessages) {
    const std::string& body = kUatBody;
    struct Row {
        const char* what;
        std::string line;
        std::uint32_t address;
        bool in_table;
    };
    const Row rows[] = {
        {"ICAO address", "-08" + body, 0xa1b2c3, true},
        {"address qualifier 1", "-09" + body, 0xa1b2c3, false},
        {"address 0", "-08000000" + body.substr(6), 0, false},
    };
    FakeTarsk tarsk(h.calls, 0xFFFFFFFF);
    for (const Row& row : rows) {
        clear_table();
        FrameProcessor processor(h.wired(&tarsk), h.options);
        kivo::libdecode::UATMessage message(row.line);
        message.receive_time = {kStart, 0};
        processor.process(ReceivedMessage{message});
        processor.flush_pass();
        const sAircraft* record = find_record(row.address);
        ASSERT_EQ(record != nullptr, row.in_table) << row.what;
        if (record != nullptr) {
            EXPECT_EQ(record->source, 3u);
            EXPECT_EQ(record->callsign, "UAL123");
            EXPECT_EQ(record->updated, 0u);
            // Only the legacy feed, for the position; no counts, no MLAT, tarsk or output.
            EXPECT_EQ(h.take_calls(), std::vector<std::string>{"feed"});
        }
        EXPECT_EQ(h.take_calls(), std::vector<std::string>{}) << row.what;
    }
    for (const auto& count : h.stats) {
        EXPECT_EQ(count.load(), 0u);
    }
}

TEST_F(ProcessingTest, DecoderSettingsApplyBetweenPasses) {
    kivo::decoder::apply_decoder_settings({false, 52.5f, 4.25f, 300, 20, 10, 3, true}, h.decoder,
                                          h.uat);
    EXPECT_TRUE(h.decoder.getReferencePosition().has_reference);
    EXPECT_DOUBLE_EQ(h.decoder.getReferencePosition().lat, 52.5);
    EXPECT_TRUE(h.uat.has_reference);
    EXPECT_DOUBLE_EQ(h.uat.reference_lon, 4.25);
    EXPECT_DOUBLE_EQ(h.uat.max_range_airborne_nm, 300);
    EXPECT_DOUBLE_EQ(h.uat.max_range_surface_nm, 20);

    // Posted settings wait for the next turn; of two posts the newer one holds.
    FrameProcessor processor(h.wired(), h.options);
    h.mailbox.post({false, 0, 0, 300, 20, 0, 3, false});
    h.mailbox.post({false, 0, 0, 300, 20, 0, 3, false});
    EXPECT_TRUE(h.decoder.getReferencePosition().has_reference);
    processor.begin_turn();
    EXPECT_FALSE(h.decoder.getReferencePosition().has_reference);
    EXPECT_FALSE(h.uat.has_reference);
    EXPECT_FALSE(h.mailbox.take().has_value());
}

TEST_F(ProcessingTest, PassEndsAtItsLimitOrWhenPeriodicWorkFallsDue) {
    kivo::decoder::MessageRing ring(true);
    h.dependencies.ring = &ring;
    h.clock.second_length = 10ms;
    const ReceivedMessage frame{frame_of(4)};
    for (int i = 0; i < 300; ++i) {
        ring.push(&frame);
    }
    kivo::libcommon::StopSignal stop;
    FrameProcessor processor(h.wired(), h.options);
    EXPECT_EQ(processor.run_pass(stop), 256u);
    h.steady += 50ms;  // the aircraft counts are due
    EXPECT_EQ(processor.run_pass(stop), 0u);
    processor.end_turn();
    EXPECT_EQ(h.monitor.get("feed_num_ac_tracked"), "0");
    EXPECT_EQ(processor.run_pass(stop), 44u);
    stop.request();
    EXPECT_EQ(processor.run_pass(stop), 0u) << "an empty ring and a stop request: no wait";
}

TEST_F(ProcessingTest, ThreadListsAtOnceAndStopsPromptly) {
    kivo::decoder::MessageRing ring(true);
    h.dependencies.ring = &ring;
    h.clock.steady_source = nullptr;  // real steady time
    // Long seconds: a first list due only after the list interval (100 s), or a ring wait the
    // stop does not end (80 s), far outlasts a deadline that a loaded machine stays within.
    h.clock.second_length = 20s;
    constexpr auto kPatience = 30s;
    h.generate_json = true;
    std::chrono::steady_clock::duration stop_took{};
    testing::internal::CaptureStdout();
    {
        kivo::decoder::MasterProcessor processor(nullptr, h.wired(), h.options);
        processor.start_thread({}, nullptr);
        test_support::eventually(
            [&] {
                const std::lock_guard lock(h.mutex);
                return !h.lists.empty();
            },
            kPatience);
        const auto before = std::chrono::steady_clock::now();
        processor.stop_thread();
        stop_took = std::chrono::steady_clock::now() - before;
        processor.stop_thread();
    }
    kivo::decoder::MasterProcessor never_started(nullptr, h.wired(), h.options);
    never_started.stop_thread();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[master][i]Starting processing thread\n"), std::string::npos);
    EXPECT_NE(out.find("[master][i]Terminating on request\n"), std::string::npos);
    EXPECT_LT(stop_took, kPatience) << "the stop ends the ring's wait";
    ASSERT_FALSE(h.lists.empty()) << "the first list is due at once";
    EXPECT_EQ(h.lists.front(), "kivo_callback({});");
}

}  // namespace
