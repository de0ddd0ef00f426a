// The aircraft table: candidates, their scores and order, the syncable list and time flags.

#include <sbs1tcp/processing/aircraft_table.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

#include "support/clock_test_fakes.h"

namespace kivo::decoder {
namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

// A fixed time passed to both searches, so ages are exact and do not depend on when the test runs.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr double kLat = 48.0;
constexpr double kLon = 11.0;

// A record that passes every candidate filter: airborne, fresh position at the reference
// position, NIC 8, 35000 ft, no GNSS bits.
sAircraft candidate(std::uint32_t address) {
    sAircraft aircraft;
    aircraft.address = address;
    aircraft.valid = bit::mask(bit::position);
    aircraft.position_time.tv_sec = static_cast<std::int32_t>(kNow);
    aircraft.lat = kLat;
    aircraft.lon = kLon;
    aircraft.altitude = 35000;
    // The lowest value that passes, as the filter case with NIC 7 shows.
    aircraft.nic = 8;
    return aircraft;
}

// The tests share the global g_ac_map, so it is emptied before and after each one; otherwise
// records left by one test would show up in the lists of the next.
class AircraftTableTest : public testing::Test {
protected:
    void SetUp() override { clear(); }
    void TearDown() override { clear(); }
    static void clear() {
        std::unique_lock lock(g_ac_map_mtx);
        ClearAircraftTableForTest();
    }
    // The record is stored under its own address, so putting the same address again replaces the
    // earlier record.
    static void put(const sAircraft& aircraft) {
        std::unique_lock lock(g_ac_map_mtx);
        g_ac_map[aircraft.address] = aircraft;
    }
    // The buffer is made for n offers and then cut to the number the search returns. No test
    // record has address 0, so the default prefers none.
    static std::vector<mlat_message_sync_offer> best(unsigned preferred = 0, unsigned n = 40) {
        std::vector<mlat_message_sync_offer> offers(n);
        offers.resize(find_best_adsb_aircraft(preferred, n, offers.data(), {kNow, kLat, kLon}));
        return offers;
    }
    static std::vector<unsigned> syncable(unsigned n = 255) {
        std::vector<unsigned> addresses(n);
        addresses.resize(find_syncable_adsb_aircraft(addresses.data(), n, kNow));
        return addresses;
    }
    // The table holds only a candidate of 4840D6 with one change.
    static void put_only_changed(void (*change)(sAircraft&)) {
        // With the old records gone, the lists hold one entry or none, which is what the
        // table-driven tests count.
        clear();
        sAircraft aircraft = candidate(0x4840D6);
        change(aircraft);
        put(aircraft);
    }
    // Reading with at() throws for an address without a record, where operator[] would create one
    // and hide the mistake.
    static bool flag(std::uint32_t address) { return g_ac_map.at(address).time_reference; }
};

// The two lists share the limits on NIC, position and age but differ in two points: an aircraft on
// the ground is only syncable, and one below 2000 ft is only offered. The age limit includes 10 s
// and applies in both directions.
TEST_F(AircraftTableTest, CandidateFilters) {
    struct Case {
        const char* what;
        void (*change)(sAircraft&);
        bool offered;
        bool syncable;
    };
    const Case cases[] = {
        {"every condition holds", [](sAircraft&) {}, true, true},
        {"on the ground", [](sAircraft& a) { a.on_ground = 1; }, false, true},
        {"NIC 7", [](sAircraft& a) { a.nic = 7; }, false, false},
        {"position 10 s old still counts", [](sAircraft& a) { a.position_time.tv_sec -= 10; }, true,
         true},
        {"position 11 s old", [](sAircraft& a) { a.position_time.tv_sec -= 11; }, false, false},
        // A stamp ahead of the table's time is judged the same way.
        {"position 10 s ahead still counts", [](sAircraft& a) { a.position_time.tv_sec += 10; },
         true, true},
        {"position 11 s ahead", [](sAircraft& a) { a.position_time.tv_sec += 11; }, false, false},
        // An hour ahead: a stamp of a clock the table has left, far from fresh.
        {"position an hour ahead", [](sAircraft& a) { a.position_time.tv_sec += 3600; }, false,
         false},
        {"no position bit", [](sAircraft& a) { a.valid = 0; }, false, false},
        {"1900 ft: offered, below the sync floor", [](sAircraft& a) { a.altitude = 1900; }, true,
         false},
        {"2000 ft is the sync floor", [](sAircraft& a) { a.altitude = 2000; }, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_only_changed(c.change);
        EXPECT_EQ(best().size(), c.offered ? 1U : 0U);
        EXPECT_EQ(syncable().size(), c.syncable ? 1U : 0U);
    }
}

// The base score of 450 is 35000 / 100 = 350 for altitude plus 100 for a fresh position. Each
// second of age takes off 10, so 3 s gives 420. Either GNSS bit adds 100 and the preferred address
// 2000. NIC 11 adds 0.3 x 350 = 105, giving 555. An altitude of -150 ft gives -1 + 100 = 99, and
// 60 NM costs 300, leaving 150.
TEST_F(AircraftTableTest, ScoreVectors) {
    struct Case {
        const char* what;
        void (*change)(sAircraft&);
        bool preferred;
        std::int32_t score;
        std::int32_t tolerance;
    };
    const Case cases[] = {
        {"35000 ft, NIC 8, distance 0, age 0", [](sAircraft&) {}, false, 450, 0},
        {"preferred", [](sAircraft&) {}, true, 2450, 0},
        {"geometric altitude bit", [](sAircraft& a) { a.valid |= bit::mask(bit::gnss_altitude); },
         false, 550, 0},
        {"GNSS difference bit",
         [](sAircraft& a) { a.valid |= bit::mask(bit::gnss_baro_difference); }, false, 550, 0},
        {"position 3 s old", [](sAircraft& a) { a.position_time.tv_sec -= 3; }, false, 420, 0},
        {"position 5 s old", [](sAircraft& a) { a.position_time.tv_sec -= 5; }, false, 400, 0},
        // Scored by its distance from the table's time: no better than one just received.
        {"position 5 s ahead scores as 5 s old", [](sAircraft& a) { a.position_time.tv_sec += 5; },
         false, 400, 0},
        {"NIC 11 adds trunc(0.3 x 350)", [](sAircraft& a) { a.nic = 11; }, false, 555, 0},
        // -150 / 100 is -1, not -2.
        {"negative altitude truncates toward zero", [](sAircraft& a) { a.altitude = -150; }, false,
         99, 0},
        // One degree of latitude is about 60 NM through the float great-circle helper.
        {"60 NM north costs 5 a mile", [](sAircraft& a) { a.lat += 1.0; }, false, 150, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        put_only_changed(c.change);
        // The search has to run before the score is read, because the score is checked in the
        // record and not in the offer. A tolerance of 0 demands the exact value; only the distance
        // case has some room for rounding.
        const auto offers = best(c.preferred ? 0x4840D6 : 0);
        ASSERT_EQ(offers.size(), 1U);
        EXPECT_NEAR(g_ac_map.at(0x4840D6).time_reference_score, c.score, c.tolerance);
    }
}

TEST_F(AircraftTableTest, OffersInDescendingScoreWithTheRecordsFields) {
    sAircraft low = candidate(0x000001);
    low.altitude = 10000;
    sAircraft high = candidate(0x000002);
    high.gnss_altitude = 35250;
    high.gnss_baro_difference = 250;
    high.baro_setting.set_adsb(1013, 0);
    sAircraft preferred = candidate(0x000003);  // equal to `high` but for the bonus
    put(low);
    put(high);
    put(preferred);

    // The scores are 2450 for the preferred record, 450 for the high one and 100 + 100 = 200 for
    // the low one. With room for two offers the low one must drop out, although it was put in
    // first.
    const auto offers = best(0x000003, 2);
    ASSERT_EQ(offers.size(), 2U);
    EXPECT_EQ(offers[0].address, 0x000003U);
    EXPECT_EQ(offers[1].address, 0x000002U);
    EXPECT_EQ(offers[1].altitude, 35000);
    EXPECT_EQ(offers[1].gnss_altitude, 35250);
    EXPECT_EQ(offers[1].gnss_baro_difference, 250);
    EXPECT_EQ(offers[1].baro_setting, 1013);
    EXPECT_EQ(offers[0].baro_setting, 0) << "no setting reported: the cleared field stays";
    EXPECT_DOUBLE_EQ(offers[1].lat, kLat);
}

TEST_F(AircraftTableTest, SyncableStopsAtNAndSortsAscending) {
    // The addresses go in out of order, so an ascending result cannot come from the order of
    // insertion.
    for (const std::uint32_t address : {0x30U, 0x10U, 0x20U, 0x40U}) {
        put(candidate(address));
    }
    EXPECT_THAT(syncable(), testing::ElementsAre(0x10U, 0x20U, 0x30U, 0x40U));
    // Which two of the four are returned is left open; only their number and their order are
    // checked.
    const auto two = syncable(2);
    ASSERT_EQ(two.size(), 2U);
    EXPECT_LT(two[0], two[1]);
}

TEST_F(AircraftTableTest, TimeReferenceFlags) {
    put(candidate(0x10));
    sAircraft grounded = candidate(0x20);
    grounded.on_ground = 1;
    put(grounded);

    // Neither a request nor clear-all, so the new record keeps its flag unset.
    mark_syncable_adsb(nullptr, false);
    EXPECT_FALSE(flag(0x10));

    // One airborne record, one on the ground and one address without a record. The grounded one is
    // flagged too, although it would not be offered as a candidate.
    const mlat_message_sync_request request{{0x10, 0x20, 0x99}};
    mark_syncable_adsb(&request, false);
    EXPECT_TRUE(flag(0x10));
    EXPECT_TRUE(flag(0x20));
    EXPECT_EQ(g_ac_map.count(0x99), 0U) << "an address without a record makes none";

    mark_syncable_adsb(nullptr, false);
    EXPECT_TRUE(flag(0x10)) << "a null request without clear-all changes nothing";

    // With clear-all, flags set by the earlier request go away unless the new one names the
    // address again, so 0x20 loses its flag.
    const mlat_message_sync_request only_first{{0x10}};
    mark_syncable_adsb(&only_first, true);
    EXPECT_TRUE(flag(0x10));
    EXPECT_FALSE(flag(0x20));

    // No candidate at all (the one airborne record is stale): nothing offered, every flag
    // cleared all the same.
    g_ac_map.at(0x10).position_time.tv_sec -= 60;
    // The request names both addresses, yet neither stays flagged: 0x10 is now too old, and 0x20
    // is fresh but on the ground, so no candidate is left.
    mark_syncable_adsb(&request, false);
    EXPECT_TRUE(best().empty());
    EXPECT_FALSE(flag(0x10));
    EXPECT_FALSE(flag(0x20));
}

TEST_F(AircraftTableTest, FullTableKeepsKnownAddressesAndRefusesNewOnes) {
    TestClock clock;
    // The steady clock stands still at 5000 hours, which is 18,000,000 s or 1.8e16 ns, so
    // first_seen can be compared exactly.
    const auto made = TestClock::Steady::time_point(std::chrono::hours(5000));
    clock.steady_source = [made] { return made; };
    sAircraft* first = get_acc_locked(0x000001, clock);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->address, 0x000001U);
    EXPECT_EQ(first->first_seen, std::chrono::nanoseconds(made.time_since_epoch()).count())
        << "a new record is stamped with the table's clock";
    // Changing a field shows that the next lookup returns this very record with its data and does
    // not reset it.
    first->altitude = 12345;
    EXPECT_EQ(get_acc_locked(0x000001, clock), first) << "the record is found, not made again";
    EXPECT_EQ(first->altitude, 12345);

    // Address 1 already has its record, so counting from 2 up to and including the map size fills
    // the table exactly.
    for (unsigned address = 2; address <= g_ac_map_size; ++address) {
        ASSERT_NE(get_acc_locked(address, clock), nullptr);
    }
    EXPECT_EQ(g_ac_map.size(), g_ac_map_size);
    // The pointer from the start must still hold, so filling the table may not move existing
    // records.
    EXPECT_EQ(get_acc_locked(0x000001, clock), first);

    // Sixteen new addresses are refused while the clock stands still, so all refusals fall within
    // the same minute and only the first one writes a line.
    testing::internal::CaptureStderr();
    for (unsigned address = 0xABCDE0; address <= 0xABCDEF; ++address) {
        EXPECT_EQ(get_acc_locked(address, clock), nullptr);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "AC Map is gull (3072), consider increasing map size with --map-size NNNN\n")
        << "the first refusal is told at once, the ones after it within the minute together";
    // The refused addresses must not have pushed out a record or added one.
    EXPECT_EQ(g_ac_map.size(), g_ac_map_size);
}

}  // namespace
}  // namespace kivo::decoder
