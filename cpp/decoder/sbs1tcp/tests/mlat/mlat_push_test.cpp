// Which frames go to the MLAT server, the approved list and how batches are built and sent.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include <sbs1tcp/mlat/mlat_push.h>
#include <test_support/frame_from_hex.h>

namespace {

using namespace kivo::decoder::mlat;
using namespace std::chrono_literals;
using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;
namespace bit = kivo::libdecode::aircraft_bit;

// A fixed point rather than the real clock, so that ages and intervals are exact. It lies far
// enough from the clock's zero that the subtractions below stay positive.
const auto kNow = std::chrono::steady_clock::time_point(10000s);
constexpr std::int64_t kTime = 1'700'000'000;  // program-clock seconds

// A right clock: the table's time is the program clock's.
PushTimes one_clock(std::int64_t time) {
    return {.program = time, .table = time};
}

// Gives a moment on the steady clock in nanoseconds, the form in which first_seen and
// on_ground_since are held. It is not comparable with kTime, which counts program-clock seconds.
std::int64_t ns_before_now(std::chrono::seconds age) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>((kNow - age).time_since_epoch())
        .count();
}

// The stamp set here is one that the choice accepts when there is a GPS. A test that wants a frame
// refused for its stamp changes the kind or the source afterwards.
ModeSMessage frame(const char* hex, std::uint32_t tods) {
    ModeSMessage m{};
    const auto bytes = kivo::libdecode::testing::bytes_from_hex(hex);
    std::memcpy(m.frame, bytes.data(), bytes.size());
    m.seconds_of_day = tods;
    m.timestamp_kind = 20;
    m.timestamp_source = e_timestamp_source_t::GPS_VALIDATED;
    return m;
}

// An aircraft first heard long ago, with a barometric altitude.
sAircraft old_aircraft() {
    sAircraft a;
    a.address = 0x4840D6;  // bit 0 clear, bits 1-2 = 3
    a.valid = bit::mask(bit::altitude);
    // One second beyond the 30 s for which an aircraft counts as young, so nothing but an approval
    // or a special case lets its frames through.
    a.first_seen = ns_before_now(31s);
    return a;
}

TEST(MlatFrameChoice, DecisionTable) {
    struct Row {
        const char* what;
        // Changes a baseline of an old aircraft, a DF11 frame at second 8 and a registered client,
        // so that a row differs from it just in what its name says.
        std::function<void(sAircraft&, ModeSMessage&, PushSettings&)> change;
        bool approved;  // the server approved the aircraft beforehand
        FrameChoice choice;
        bool sync = false;
    };
    // Exactly 30 s still counts as young; old_aircraft() with its 31 s is the other side of that
    // bound.
    const auto young = [](sAircraft& a) { a.first_seen = ns_before_now(30s); };
    // All of it has to hold at once: a time reference, a position updated by this frame and a NIC
    // of at least 8. Two rows at the end take away one condition each, by putting the aircraft on
    // the ground or lowering the NIC to 7.
    const auto sync_candidate = [](sAircraft& a) {
        a.time_reference = true;
        a.updated = bit::mask(bit::position);
        a.nic = 8;
    };
    // For reduce-flow 1 the baseline second 8 gives (8 >> 1) & 1 = 0, which equals address bit 0,
    // so the frame goes. In the verification rows, second 50 is in quarter 50 / 15 = 3, equal to
    // address bits 1-2. Second 110 is 50 s into minute 1, so the quarter still matches and it is
    // the odd minute that refuses.
    const Row rows[] = {
        {"not registered", [](sAircraft&, ModeSMessage&, PushSettings& s) { s.ready = false; },
         true, FrameChoice::ineligible},
        {"no altitude", [](sAircraft& a, ModeSMessage&, PushSettings&) { a.valid = 0; }, true,
         FrameChoice::ineligible},
        {"altitude from a Mode-S reply",
         [](sAircraft& a, ModeSMessage&, PushSettings&) {
             a.valid = bit::mask(bit::altitude_reply);
         },
         true, FrameChoice::add},
        {"with GPS, stamped by the system clock",
         [](sAircraft&, ModeSMessage& f, PushSettings&) {
             f.timestamp_source = e_timestamp_source_t::SYSTEM_VALIDATED;
         },
         true, FrameChoice::ineligible},
        {"with GPS, another timestamp kind",
         [](sAircraft&, ModeSMessage& f, PushSettings&) { f.timestamp_kind = 13; }, true,
         FrameChoice::ineligible},
        {"without GPS, any stamp",
         [](sAircraft&, ModeSMessage& f, PushSettings& s) {
             s.without_gps = true;
             f.timestamp_kind = 13;
             f.timestamp_source = e_timestamp_source_t::SYSTEM_UNCERTAIN;
         },
         true, FrameChoice::add},
        {"DF18",
         [](sAircraft&, ModeSMessage& f, PushSettings&) {
             f = frame("904840D6202CC371C32CE0576098", 8);
         },
         true, FrameChoice::ineligible},
        {"address with bit 31",
         [](sAircraft& a, ModeSMessage&, PushSettings&) { a.address |= 0x80000000u; }, true,
         FrameChoice::ineligible},
        {"young, never approved", [&](sAircraft& a, ModeSMessage&, PushSettings&) { young(a); },
         false, FrameChoice::add},
        {"back from the ground 30 s ago",
         [](sAircraft& a, ModeSMessage&, PushSettings&) { a.on_ground_since = ns_before_now(30s); },
         false, FrameChoice::add},
        {"old, not approved", [](sAircraft&, ModeSMessage&, PushSettings&) {}, false,
         FrameChoice::skip},
        {"old, approved", [](sAircraft&, ModeSMessage&, PushSettings&) {}, true, FrameChoice::add},
        {"approved, reduce-flow period of the other half",
         [](sAircraft&, ModeSMessage& f, PushSettings& s) {
             s.reduce_flow = 1;
             f.seconds_of_day = 10;  // (10 >> 1) & 1 = 1, address bit 0 = 0
         },
         true, FrameChoice::skip},
        {"approved, reduce-flow period of its own half",
         [](sAircraft&, ModeSMessage&, PushSettings& s) { s.reduce_flow = 1; }, true,
         FrameChoice::add},
        {"verification slot",
         [](sAircraft&, ModeSMessage& f, PushSettings& s) {
             s.adsb_verify = true;
             f.seconds_of_day = 50;  // minute 0 even, quarter 3
         },
         false, FrameChoice::add},
        {"verification slot, not asked for",
         [](sAircraft&, ModeSMessage& f, PushSettings&) { f.seconds_of_day = 50; }, false,
         FrameChoice::skip},
        {"verification, another quarter",
         [](sAircraft&, ModeSMessage& f, PushSettings& s) {
             s.adsb_verify = true;
             f.seconds_of_day = 110;  // minute 1: odd
         },
         false, FrameChoice::skip},
        {"sync candidate, never approved",
         [&](sAircraft& a, ModeSMessage&, PushSettings&) { sync_candidate(a); }, false,
         FrameChoice::add, true},
        {"sync candidate on the ground",
         [&](sAircraft& a, ModeSMessage&, PushSettings&) {
             sync_candidate(a);
             a.on_ground = 1;
         },
         false, FrameChoice::skip},
        {"time reference with NIC 7",
         [&](sAircraft& a, ModeSMessage&, PushSettings&) {
             sync_candidate(a);
             a.nic = 7;
         },
         false, FrameChoice::skip},
    };
    for (const auto& row : rows) {
        sAircraft a = old_aircraft();
        ModeSMessage f = frame("5D4840D6C8D9E2", 8);
        PushSettings s{.ready = true};
        // The change runs before the approval, so a row that alters the address has the altered
        // one approved and is refused for the address itself, not for a missing approval.
        row.change(a, f, s);
        ApprovedAircraftList approved;
        if (row.approved) {
            // The aircraft is noted first and approved second, the order in which a running stream
            // meets the list: a frame enters it, then the server answers. One second before kTime
            // is well inside the 45 s of an approval.
            approved.note_and_check(a.address, false, 0, kTime - 1);
            const std::uint32_t address = a.address;
            approved.approve({&address, 1}, kTime - 1);
        }
        const FrameVerdict v = choose_frame(a, f, one_clock(kTime), kNow, s, approved);
        EXPECT_EQ(v.choice, row.choice) << row.what;
        // The flag is compared for added frames alone, as it has a meaning only for a frame that
        // goes into a batch.
        if (v.choice == FrameChoice::add) {
            EXPECT_EQ(v.sync_candidate, row.sync) << row.what;
        }
    }
}

TEST(MlatFrameChoice, ANewAircraftIsListedAndFollowsOnceApproved) {
    ApprovedAircraftList approved;
    sAircraft a = old_aircraft();
    a.had_position = 1;
    // 299 s old and therefore still a recent position, which is what puts bit 31 and the NIC into
    // the list entry below.
    a.position_time.tv_sec = static_cast<std::int32_t>(kTime - 299);
    a.nic = 9;
    const ModeSMessage f = frame("5D4840D6C8D9E2", 8);
    const PushSettings s{.ready = true};
    // A skip is not without effect: this call enters the aircraft into the list, from which the
    // server learns of it and can approve it.
    EXPECT_EQ(choose_frame(a, f, one_clock(kTime), kNow, s, approved).choice, FrameChoice::skip);
    const auto entry = approved.find(a.address);
    ASSERT_TRUE(entry);
    // Zero stands for an aircraft that has not been approved.
    EXPECT_EQ(entry->approved_until, 0);
    EXPECT_TRUE(entry->recent_position);
    EXPECT_EQ(entry->nic, 9);
    // 0x80000000 for the recent position, 9 << 24 for the NIC and the address 0x4840D6 together
    // give this entry.
    EXPECT_EQ(approved.local_list(kTime), std::vector<std::uint32_t>{0x894840D6u});

    const std::uint32_t address = a.address;
    approved.approve({&address, 1}, kTime);
    a.nic = 0;  // a NIC of 0 keeps the one known
    // The bound is included: approved at kTime, the aircraft is streamed at kTime + 45 and skipped
    // one second later.
    EXPECT_EQ(choose_frame(a, f, one_clock(kTime + 45), kNow, s, approved).choice,
              FrameChoice::add);
    EXPECT_EQ(approved.find(a.address)->nic, 9);
    EXPECT_EQ(choose_frame(a, f, one_clock(kTime + 46), kNow, s, approved).choice,
              FrameChoice::skip)
        << "the approval lasts 45 s";
}

// A receiver's GPS time stamps the frames while the program clock, never synchronised, lies far
// from it: the recent position is judged on the table's time (the receiver's), either way, and
// the approved list on the program clock, so each case comes out as with the clock right.
TEST(MlatFrameChoice, RecentPositionOnTheTablesTimeApprovalOnTheProgramClock) {
    struct ClockRow {
        const char* what;
        std::int64_t program_ahead;  // of the receiver's time, seconds
    };
    const ClockRow clocks[] = {
        {"the clock right", 0},    {"the program clock 30 s ahead", 30},
        {"an hour ahead", 3600},   {"30 s behind", -30},
        {"an hour behind", -3600},
    };
    struct Position {
        const char* what;
        std::int64_t stamped;  // seconds from the receiver's time
        bool recent;
    };
    // The limit lies between 299 and 301 s and holds in both directions, so a position stamped
    // ahead of the receiver's time is treated like an old one.
    const Position positions[] = {
        {"299 s ago", -299, true},
        {"301 s ago", -301, false},
        {"299 s ahead", 299, true},
        {"301 s ahead", 301, false},
    };
    constexpr std::int64_t kReceiver = kTime;
    for (const ClockRow& clock : clocks) {
        for (const Position& position : positions) {
            SCOPED_TRACE(std::string(clock.what) + ", a position " + position.what);
            const std::int64_t program = kReceiver + clock.program_ahead;
            const PushTimes times{.program = program, .table = kReceiver};
            sAircraft a = old_aircraft();
            a.had_position = 1;
            // Stamped on the receiver's time, never on the program clock. Were it compared with
            // the program clock, the rows an hour off would turn every recent position into a
            // stale one.
            a.position_time.tv_sec = static_cast<std::uint32_t>(kReceiver + position.stamped);
            a.nic = 9;
            const ModeSMessage f = frame("5D4840D6C8D9E2", 8);
            const PushSettings s{.ready = true};
            ApprovedAircraftList approved;
            // Heard first a second ago, when the server approved it.
            EXPECT_EQ(choose_frame(a, f, {.program = program - 1, .table = kReceiver - 1}, kNow, s,
                                   approved)
                          .choice,
                      FrameChoice::skip);
            const std::uint32_t address = a.address;
            approved.approve({&address, 1}, program - 1);

            EXPECT_EQ(choose_frame(a, f, times, kNow, s, approved).choice, FrameChoice::add)
                << "approved: streamed";
            const auto entry = approved.find(address);
            ASSERT_TRUE(entry);
            EXPECT_EQ(entry->recent_position, position.recent);
            // The list keeps the program time of the last frame, so this value moves with the
            // clock row while the position result above does not.
            EXPECT_EQ(entry->last_seen, program);
            // Without a recent position the entry is the bare address: the NIC of 9 is left out
            // along with bit 31.
            const std::uint32_t listed = position.recent ? 0x894840D6u : 0x004840D6u;
            EXPECT_EQ(approved.local_list(program + 45), std::vector<std::uint32_t>{listed})
                << "heard within 45 s: listed";
            // Being listed and being approved run separately. The last frame came at `program`, so
            // the listing ends after program + 45, but the approval began a second earlier and is
            // already over at that time, as the next check shows.
            EXPECT_TRUE(approved.local_list(program + 46).empty());
            EXPECT_EQ(choose_frame(a, f, {.program = program + 45, .table = kReceiver + 45}, kNow,
                                   s, approved)
                          .choice,
                      FrameChoice::skip)
                << "the approval ran out on the program clock";
        }
    }
}

TEST(MlatApprovedList, LocalListKeepsRecentAndForgetsStale) {
    ApprovedAircraftList approved;
    // The ages sit on the bounds: 45 s is still listed, 46 s is not, and at 121 s an entry is
    // forgotten unless an approval holds it.
    const std::int64_t now = 10'000;
    approved.note_and_check(1, false, 0, now - 45);   // listed
    approved.note_and_check(2, false, 0, now - 46);   // kept, unlisted
    approved.note_and_check(3, false, 0, now - 121);  // forgotten
    approved.note_and_check(4, false, 0, now - 121);  // kept: still approved
    const std::uint32_t four = 4;
    // Runs until now + 5, so the entry outlives its age of 121 s, but it is not listed, as the
    // aircraft was not heard lately.
    approved.approve({&four, 1}, now - 40);
    // This call also removes the stale entries, so the look-ups must come after it.
    EXPECT_EQ(approved.local_list(now), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(approved.find(2));
    EXPECT_FALSE(approved.find(3));
    EXPECT_TRUE(approved.find(4));

    // 400 more aircraft heard just now, with number 1 still recent, are cut to 325. At 4 bytes
    // each that is the 1300 bytes which a local list message carries.
    for (std::uint32_t a = 100; a < 500; ++a) {
        approved.note_and_check(a, false, 0, now);
    }
    EXPECT_EQ(approved.local_list(now).size(), 325u);
}

// A pass holds the approved list from its first approval test, so its frames cost one lock,
// and lets it go before a batch goes out (the MLAT thread takes the socket lock first, then the
// list's) and at the pass's end.
TEST(MlatApprovedList, PassHoldIsLetGoBeforeASendAndAtThePassEnd) {
    ApprovedAircraftList approved;
    // Another thread's look-up: whether it ends within `limit`. A held list never lets it end,
    // so a short limit is enough to see it held.
    const auto list_is_free = [&approved](std::vector<std::future<void>>& waiting,
                                          std::chrono::milliseconds limit) {
        // The look-up runs on a thread of its own, because the test needs to see whether someone
        // else is blocked. The future goes into `waiting` rather than being dropped: the
        // destructor of a future from std::async waits for its thread, which would hang here for
        // as long as the pass holds the list.
        waiting.push_back(std::async(std::launch::async, [&approved] { approved.find(1); }));
        return waiting.back().wait_for(limit) == std::future_status::ready;
    };
    // Still blocked ones are joined once the hold is gone, at the end.
    std::vector<std::future<void>> waiting;
    // One entry for each send, so its size also counts the batches.
    std::vector<bool> free_at_send;
    BatchBuilder builder([&](sPacket& p) {
        // A generous limit, since the list should be free here and the wait then ends early. The
        // check for a held list uses 100 ms, because that wait runs to its end.
        free_at_send.push_back(list_is_free(waiting, 5000ms));
        // The number of bytes sent, 12 more than the payload, is what the builder takes as
        // success.
        return static_cast<int>(12 + p.length());
    });
    sAircraft a = old_aircraft();
    const std::uint32_t address = a.address;
    approved.note_and_check(address, false, 0, kTime - 1);
    approved.approve({&address, 1}, kTime - 1);
    {
        // The pass stands in for the list in push(). The inner scope ends it before `waiting` is
        // destroyed, so no look-up is left blocked when the futures are joined.
        ApprovedListPass pass(approved);
        const PushSettings s{.ready = true};
        // Long frames of 20 bytes: the 64th fills the batch to 1288 bytes.
        for (int i = 0; i < 70; ++i) {
            builder.push(a, frame("8D4840D6202CC371C32CE0576098", 8), one_clock(kTime), kNow, s,
                         pass);
        }
        EXPECT_EQ(free_at_send, std::vector<bool>{true}) << "one batch sent, the list let go";
        EXPECT_FALSE(list_is_free(waiting, 100ms)) << "held again by the frames after the send";
        pass.release();
        // The last future is the look-up that the check above found blocked; it can end now
        // without a new one being started.
        EXPECT_EQ(waiting.back().wait_for(5s), std::future_status::ready)
            << "let go at the pass's end";
    }
    // Frames pushed through the pass update the list itself: the entry moved from kTime - 1 to
    // kTime.
    EXPECT_EQ(approved.find(address)->last_seen, kTime);
}

// A builder whose batches land in `sent`; `accept` says whether the send succeeded.
struct Builder {
    std::vector<sPacket> sent;
    bool accept = true;
    // The callback holds `this`, so a Builder must stay where it was made and not be copied or
    // moved. The packet is recorded before the result is chosen, which lets a test look at a batch
    // whose send failed; 0 is the failure.
    BatchBuilder builder{[this](sPacket& p) {
        sent.push_back(p);
        return accept ? 12 + p.length() : 0;
    }};
    // Without GPS the source and kind of a stamp do not make a frame ineligible, so the tests
    // below depend on seconds and sizes alone.
    const PushSettings settings{.ready = true, .without_gps = true};
    ApprovedAircraftList approved;
    // First seen at kNow, so its frames are added without any approval. That holds for pushes up
    // to 30 s after kNow; later ones would be skipped as from an old aircraft.
    sAircraft young = [] {
        sAircraft a = old_aircraft();
        a.first_seen = ns_before_now(0s);
        return a;
    }();

    void push(const ModeSMessage& f, std::chrono::steady_clock::time_point at,
              const sAircraft* record = nullptr) {
        // The program clock stands still at kTime; `at` alone moves, and it is what the send
        // interval and the drop report are measured by.
        builder.push(record != nullptr ? *record : young, f, one_clock(kTime), at, settings,
                     approved);
    }
};

TEST(MlatBatchBuilder, SendsAt1280BytesOrWhenTheIntervalIsOver) {
    Builder b;
    const ModeSMessage df17 = frame("8D4840D6202CC371C32CE0576098", 8);
    // 8 + 63 * 20 = 1268 bytes, 12 short of the 1280 that trigger a send. The 64th frame is added
    // before the check, so a batch may go past that number, here to 1288.
    for (int i = 0; i < 63; ++i) {
        b.push(df17, kNow);
    }
    EXPECT_TRUE(b.sent.empty()) << "1268 payload bytes wait";
    b.push(df17, kNow);
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(b.sent[0].length(), 1288);
    EXPECT_EQ(*b.sent[0].readU32(0), 64u);
    EXPECT_EQ(b.builder.batch().count(), 0u);

    // The interval counts from the send at kNow: 1999 ms is too early, 2 s is enough. The frame
    // that finds the interval over goes along, so this batch holds two.
    b.push(df17, kNow + 1999ms);
    EXPECT_EQ(b.sent.size(), 1u) << "2 s after the last send";
    b.push(df17, kNow + 2s);
    ASSERT_EQ(b.sent.size(), 2u);
    EXPECT_EQ(*b.sent[1].readU32(0), 2u);

    // A frame that is not for MLAT runs no send check, a skipped one does.
    b.push(df17, kNow + 3s);
    sAircraft ineligible = b.young;
    ineligible.valid = 0;
    b.push(df17, kNow + 4500ms, &ineligible);
    EXPECT_EQ(b.sent.size(), 2u);
    // An old aircraft without approval is skipped and adds nothing, yet its frame lets the waiting
    // batch go. The batch therefore holds the one frame pushed before.
    sAircraft skipped = old_aircraft();
    b.push(df17, kNow + 4500ms, &skipped);
    ASSERT_EQ(b.sent.size(), 3u);
    EXPECT_EQ(*b.sent[2].readU32(0), 1u);
}

TEST(MlatBatchBuilder, FirstBatchWaitsFiveSecondsAndAFailedSendIsNotKept) {
    Builder b;
    b.accept = false;
    const ModeSMessage df11 = frame("5D4840D6C8D9E2", 8);
    // With no send yet to count from, this first frame starts the 5 s wait, so 4999 ms later
    // nothing has gone.
    b.push(df11, kNow);
    b.push(df11, kNow + 4999ms);
    EXPECT_TRUE(b.sent.empty());
    b.push(df11, kNow + 5s);
    ASSERT_EQ(b.sent.size(), 1u);
    // Three short records: the frame that comes at 5 s is added before the batch is sent.
    EXPECT_EQ(b.sent[0].length(), 8 + 3 * 12);
    // The batch is emptied whatever the send returned, so old frames do not pile up while the
    // connection is down.
    EXPECT_EQ(b.builder.batch().count(), 0u) << "lost, not sent again";
}

// The receiver seconds and nanoseconds of every frame in the batches sent, in order.
struct SentFrame {
    std::uint32_t second;
    std::uint32_t nanoseconds;
    bool operator==(const SentFrame&) const = default;
    // Lets gtest print the seconds and nanoseconds when a comparison of frame lists fails, instead
    // of raw bytes.
    friend std::ostream& operator<<(std::ostream& out, const SentFrame& f) {
        return out << f.second << "s+" << f.nanoseconds << "ns";
    }
};

// Walks the batches as a receiver would: the count and the base from the header, then record by
// record, where the size of each follows from its first word.
std::vector<SentFrame> frames_sent(const std::vector<sPacket>& batches) {
    std::vector<SentFrame> out;
    for (const sPacket& p : batches) {
        const std::uint32_t count = *p.readU32(0);
        const std::uint32_t base = *p.readU32(4);
        std::size_t at = 8;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t word = *p.readU32(at);
            // Bit 31 marks a long record and has to be read before anything else, as it decides
            // the step to the next one.
            const bool long_record = (word & 0x80000000u) != 0;
            const std::size_t length = long_record ? 20 : 12;
            out.push_back(
                {base + p.payload[at + length - (long_record ? 2 : 1)], word & 0x3FFFFFFFu});
            at += length;
        }
        // If count and sizes agree, the walk ends exactly at the length; a wrong step or a surplus
        // record would miss it.
        EXPECT_EQ(at, p.length()) << "records fill the batch";
    }
    return out;
}

TEST(MlatBatchBuilder, SecondsThatGoBackOrJumpStartANewBatchAndLoseNoFrame) {
    Builder b;
    // Splits as 1000 1001, 998 999, 1300 1301, 2, and 86399 twice. 998 and 2 lie before the base
    // of their time, while 1300 is 302 s past 998 and 86399 far past 2, beyond what an offset may
    // span.
    const std::uint32_t seconds[] = {1000, 1001, 998, 999, 1300, 1301, 2, 86399, 86399};
    std::vector<SentFrame> pushed;
    // The nanoseconds differ for each frame, so the comparison shows a lost, doubled or misplaced
    // one even where the second repeats, as with 86399.
    std::uint32_t ns = 1000;
    for (const std::uint32_t second : seconds) {
        ModeSMessage f =
            frame(ns % 3000 == 0 ? "8D4840D6202CC371C32CE0576098" : "5D4840D6C8D9E2", second);
        f.nanoseconds = ns;
        // All at the same moment, so that neither the interval nor the size can cause a send: each
        // batch sent in this loop went because the next frame did not fit its seconds.
        b.push(f, kNow);
        pushed.push_back({second, ns});
        ns += 1000;
    }
    sAircraft skipped = old_aircraft();
    // Nothing follows the last frame to push its batch out, so a skipped frame 5 s later does it
    // without adding a record of its own.
    b.push(frame("5D4840D6C8D9E2", 86399), kNow + 5s, &skipped);  // the send check
    EXPECT_EQ(frames_sent(b.sent), pushed);
    std::vector<std::uint32_t> bases;
    for (const sPacket& p : b.sent) {
        bases.push_back(*p.readU32(4));
    }
    EXPECT_EQ(bases, (std::vector<std::uint32_t>{1000, 998, 1300, 2, 86399}));
}

TEST(MlatBatchBuilder, FramesWithoutAUsableSecondAreDroppedAndCountedOnceAMinute) {
    Builder b;
    ModeSMessage no_receiver_time = frame("5D4840D6C8D9E2", 1000);
    // Dropped even though the settings take any stamp: kind 0 means that there is no receiver time
    // to place the frame by.
    no_receiver_time.timestamp_kind = 0;
    testing::internal::CaptureStdout();
    b.push(frame("5D4840D6C8D9E2", 1000), kNow);
    // The first drop is reported at once, with a count of 1. The two that follow within the minute
    // are counted silently and come out in the second half of the test.
    b.push(no_receiver_time, kNow);
    // Seconds of day run from 0 to 86399, so 86400 is the first value outside.
    b.push(frame("5D4840D6C8D9E2", 86400), kNow + 1s);
    b.push(frame("5D4840D6C8D9E2", 90000), kNow + 2s);
    b.push(frame("5D4840D6C8D9E2", 1001), kNow + 3s);
    b.push(frame("5D4840D6C8D9E2", 1002), kNow + 5s);  // the first batch goes
    // Output may still sit in the stdio buffer; it is flushed before the capture is read.
    std::fflush(stdout);
    const std::string first_minute = testing::internal::GetCapturedStdout();
    ASSERT_EQ(b.sent.size(), 1u);
    EXPECT_EQ(frames_sent(b.sent), (std::vector<SentFrame>{{1000, 0}, {1001, 0}, {1002, 0}}))
        << "the dropped frames break no batch";
    EXPECT_EQ(first_minute,
              "[mlat][w]1 frames dropped: no receiver time, or seconds of day of 86400 or more\n");

    testing::internal::CaptureStdout();
    // These frames are neither batched nor counted as dropped. They merely let time pass, which
    // shows that the report does not wait for a frame that is for MLAT.
    sAircraft ineligible = b.young;
    ineligible.valid = 0;
    // Counted from the report at kNow, 59 s is too early and 60 s is due; the push at 61 s finds
    // nothing left to tell. Three pushes thus give one line, with the two drops held back before.
    b.push(frame("5D4840D6C8D9E2", 1003), kNow + 59s, &ineligible);
    b.push(frame("5D4840D6C8D9E2", 1003), kNow + 60s, &ineligible);
    b.push(frame("5D4840D6C8D9E2", 1003), kNow + 61s, &ineligible);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[mlat][w]2 frames dropped: no receiver time, or seconds of day of 86400 or more\n")
        << "the rest once the minute is over, with any frame";
}

}  // namespace
