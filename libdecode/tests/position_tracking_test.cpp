// Airborne and surface position tracking: pairing, jumps, ranges, zones and the poles.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "es_test_support.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;
using testing::position_frame;
constexpr auto kEven = CPR::Type::Even;
constexpr auto kOdd = CPR::Type::Odd;
constexpr std::int32_t kT0 = 1'700'000'000;
constexpr double kNmPerDegreeLat = 60.10780;  // along a meridian, at the distance's radius

// Tells about the latest message alone: a refused fix gives false here even when an earlier frame
// published a position.
bool published(const sAircraft& a) {
    return a.updated & mask(aircraft_bit::position);
}

CPR::Type alternate(int i) {
    return i % 2 == 0 ? kEven : kOdd;
}

class AirborneTracking : public ::testing::Test {
protected:
    cModeS decoder{nullptr};
    sAircraft aircraft;

    // One airborne frame at (lat, lon); true when it published the position.
    bool feed(double lat, double lon, CPR::Type type, std::uint32_t t) {
        // A frame whose position is refused is still a valid message, so decode() must return true
        // either way. The refusal shows only in the return value of feed() and in the aircraft's
        // fields.
        EXPECT_TRUE(decoder.decode(position_frame(lat, lon, type, false, t), aircraft));
        return published(aircraft);
    }
};

TEST_F(AirborneTracking, PairsWithinTenSecondsAndPublishesTheThirdAgreeingFix) {
    EXPECT_FALSE(feed(52.25, 3.92, kEven, kT0));
    EXPECT_EQ(aircraft.airborne_cpr.state, 1u);
    EXPECT_FALSE(feed(52.25, 3.92, kOdd, kT0 + 11)) << "11 s apart: no pair";
    EXPECT_EQ(aircraft.airborne_cpr.last_format, 1) << "the odd frame is stored";
    EXPECT_EQ(aircraft.consistent_fixes, 0u);

    // This frame pairs with the odd one stored 5 s earlier. The first even frame is 16 s old by
    // now and plays no part.
    EXPECT_FALSE(feed(52.25, 3.92, kEven, kT0 + 16)) << "first fix is only a candidate";
    EXPECT_EQ(aircraft.consistent_fixes, 1u);
    EXPECT_EQ(aircraft.position_type_code, 11) << "a fix in confirmation counts as accepted";
    EXPECT_FALSE(feed(52.26, 3.93, kOdd, kT0 + 17));
    EXPECT_EQ(aircraft.consistent_fixes, 2u);
    // The third fix ends the confirmation: state goes from 1 to 2 and the position is published.
    // Until then the fixes are counted but lat and lon are not announced.
    EXPECT_TRUE(feed(52.27, 3.94, kEven, kT0 + 18));
    EXPECT_EQ(aircraft.airborne_cpr.state, 2u);
    EXPECT_NEAR(aircraft.lat, 52.27, 1e-3);
    EXPECT_NEAR(aircraft.lon, 3.94, 1e-3);
    EXPECT_TRUE(aircraft.changed & mask(aircraft_bit::position));
    // An airborne position also settles the ground state, so on_ground becomes valid with the
    // value 0.
    EXPECT_TRUE(aircraft.valid & mask(aircraft_bit::on_ground));
    EXPECT_EQ(aircraft.on_ground, 0);
    EXPECT_EQ(aircraft.position_time.tv_sec, kT0 + 18);
}

// Receive seconds past 2^31 (2038-01-19T03:14:08Z): pairing, the position's stamps and its
// 30 s expiry work as before, also for a run that crosses that second.
TEST(SecondsPast2038, PositionIsTrackedStampedAndExpired) {
    struct Case {
        const char* what;
        std::uint32_t start;
    };
    // In the first case the nine positions end at 2,147,483,638, ten seconds before 2^31, and the
    // two altitude frames come after it, so the age that decides the expiry spans that second.
    const Case cases[] = {
        {"crossing 2^31", 2'147'483'630u},
        {"2^31 + 1000 s", 2'147'484'648u},
    };
    for (const auto& c : cases) {
        cModeS decoder{nullptr};
        sAircraft aircraft;
        for (std::uint32_t i = 0; i < 9; ++i) {
            ASSERT_TRUE(decoder.decode(
                position_frame(50.0, 8.0, alternate(static_cast<int>(i)), false, c.start + i),
                aircraft));
        }
        const std::uint32_t last = c.start + 8;
        ASSERT_TRUE(aircraft.valid & mask(aircraft_bit::position)) << c.what;
        EXPECT_EQ(aircraft.position_time.tv_sec, last) << c.what;
        EXPECT_EQ(aircraft.last_message_time.tv_sec, last) << c.what;
        EXPECT_EQ(aircraft.update_time[aircraft_bit::position], last) << c.what;
        EXPECT_NEAR(aircraft.lat, 50.0, 1e-3) << c.what;

        // This message sets one field and carries no position, so it moves the time on without
        // refreshing the position. Expiry takes effect while a later message is decoded, which is
        // why a frame is needed at both ages.
        const auto altitude_only = [](std::uint32_t t) {
            testing::SquitterBuilder b;
            return b.set(9, 20, 0xC38).message(t);
        };
        ASSERT_TRUE(decoder.decode(altitude_only(last + 29), aircraft));
        EXPECT_TRUE(aircraft.valid & mask(aircraft_bit::position)) << c.what << ": 29 s old";
        ASSERT_TRUE(decoder.decode(altitude_only(last + 30), aircraft));
        EXPECT_FALSE(aircraft.valid & mask(aircraft_bit::position)) << c.what << ": 30 s old";
    }
}

TEST_F(AirborneTracking, JumpIsRefusedWithoutLosingTheRun) {
    // Enough fixes for single frames to decode against the position, so the far fix is a
    // clean decode rather than a mismatched pair.
    for (int i = 0; i < 9; ++i) {
        feed(50.0, 8.0, alternate(i), kT0 + i);
    }
    ASSERT_TRUE(aircraft.valid & mask(aircraft_bit::position));
    const auto fixes = aircraft.consistent_fixes;
    // Frame 8 was even as well, so this one is decoded against the position. 1.2 degrees is over
    // the limit of 1 degree: the state falls back to 1, while the count of fixes and the old
    // latitude stay.
    EXPECT_FALSE(feed(51.2, 8.0, kEven, kT0 + 9)) << "1.2 degrees from the position";
    EXPECT_EQ(aircraft.airborne_cpr.state, 1u);
    EXPECT_EQ(aircraft.consistent_fixes, fixes);
    EXPECT_NEAR(aircraft.lat, 50.0, 1e-3);
}

TEST_F(AirborneTracking, RangeLimitFromTheReceiver) {
    decoder.setReferencePosition(40.0, 0.0, 0);
    const struct {
        double nm;
        bool accepted;
    } cases[] = {{349, true}, {400, false}};
    // The aircraft is due north of the receiver, so its distance depends on latitude alone: 349 NM
    // is 349 / 60.1078 = 5.806 degrees. One pair gives at most a first fix, hence state 1 in both
    // rows, and consistent_fixes shows whether the range check let it through.
    for (const auto& c : cases) {
        aircraft = sAircraft{};
        const double lat = 40.0 + c.nm / kNmPerDegreeLat;
        feed(lat, 0.0, kEven, kT0);
        feed(lat, 0.0, kOdd, kT0 + 1);
        EXPECT_EQ(aircraft.consistent_fixes, c.accepted ? 1u : 0u) << c.nm << " NM";
        EXPECT_EQ(aircraft.airborne_cpr.state, 1u);
    }
}

TEST_F(AirborneTracking, SingleFramesDecodeAgainstTheOwnPositionAfterEnoughFixes) {
    for (const bool global_only : {false, true}) {
        // The first argument limits decoding to even and odd pairs, the second allows decoding
        // against the receiver, which stays off here so that the aircraft's own position is the
        // one reference left.
        decoder.setDecodingConfig(global_only, false);
        aircraft = sAircraft{};
        int i = 0;
        for (; i < 9; ++i) {
            feed(45.0 + 0.001 * i, 10.0, alternate(i), kT0 + i);
        }
        // Nine frames give eight fixes, because the first has no partner and is just stored.
        ASSERT_EQ(aircraft.consistent_fixes, 8u);
        // Same format as the frame before: only a relative decode can use it.
        const bool relative = feed(45.0 + 0.001 * i, 10.0, alternate(i - 1), kT0 + i);
        EXPECT_EQ(relative, !global_only) << "global only: " << global_only;
        EXPECT_EQ(aircraft.consistent_fixes, global_only ? 8u : 9u);
    }
}

TEST_F(AirborneTracking, LocalDecodingAgainstTheReceiver) {
    // The reference has to be near the aircraft, since a single frame fixes a position only within
    // its zone and the reference selects the zone.
    decoder.setReferencePosition(52.0, 4.0, 0);
    decoder.setDecodingConfig(false, true);
    feed(52.3, 4.2, kEven, kT0);
    EXPECT_EQ(aircraft.consistent_fixes, 0u) << "the first frame is only stored";
    feed(52.3, 4.2, kEven, kT0 + 1);
    EXPECT_EQ(aircraft.consistent_fixes, 1u) << "same format, decoded against the receiver";
    // After one fix the position is a candidate and not yet published, so it is read from the
    // track and not from aircraft.lon.
    EXPECT_NEAR(aircraft.airborne_cpr.candidate_lon, 4.2, 1e-3);
}

TEST_F(AirborneTracking, ZoneMismatchResetsTheRun) {
    // Either side of the boundary between 35 and 34 zones (54.278 degrees).
    feed(54.27, 5.0, kEven, kT0);
    feed(54.29, 5.0, kOdd, kT0 + 1);
    EXPECT_EQ(aircraft.airborne_cpr.state, 1u);
    EXPECT_EQ(aircraft.consistent_fixes, 0u);
}

// The longitude limits scale with the latitude: 1 degree (jump) and 0.4 degree (agreement)
// of longitude on the equator, the same distance everywhere.
TEST_F(AirborneTracking, LongitudeLimitsMeanOneDistanceAtEveryLatitude) {
    // A jump is refused and leaves the run as it was: state 1, 8 fixes. A fix that disagrees is no
    // jump but breaks the run: state 2, 0 fixes. One that agrees is published as the ninth.
    enum Outcome { jump, agrees, disagrees };
    struct Row {
        double lat, lon;        // published position
        double fix_lat, d_lon;  // the next fix: its latitude, and its longitude east of lon
        Outcome outcome;
        const char* what;
    };
    // The limits are divided by the cosine of the latitude: at 52 degrees 0.4 / 0.6157 = 0.65 and
    // 1 / 0.6157 = 1.62. From 70.0 to 70.5 the smaller limit of 70.0 applies, 2.92, so 2.95 is a
    // jump, though at 70.5 the limit would be 3.00. At 89.9 degrees 0.4 spans 229 degrees, more
    // than two longitudes can differ, so 179 still agrees.
    const Row rows[] = {
        {0.0, 10.0, 0.0, 0.39, agrees, "equator: 0.39 of 0.4"},
        {0.0, 10.0, 0.0, 0.41, disagrees, "equator: 0.41"},
        {0.0, 10.0, 0.0, 0.99, disagrees, "equator: 0.99 is no jump"},
        {0.0, 10.0, 0.0, 1.01, jump, "equator: 1.01"},
        {52.0, 10.0, 52.0, 0.64, agrees, "52 N: 0.4 spans 0.65"},
        {52.0, 10.0, 52.0, 0.66, disagrees, "52 N: 0.66"},
        {52.0, 10.0, 52.0, 1.6, disagrees, "52 N: 1 spans 1.62, so 1.6 is no jump"},
        {52.0, 10.0, 52.0, -1.65, jump, "52 N: 1.65 west"},
        {-70.0, 10.0, -70.0, 2.9, disagrees, "70 S: 1 spans 2.92"},
        {-70.0, 10.0, -70.0, 2.95, jump, "70 S: 2.95"},
        {70.0, 10.0, 70.5, 2.95, jump, "the parallel nearer the equator counts"},
        {70.0, 179.0, 70.0, 2.9, disagrees, "70 N: 2.9 across the antimeridian"},
        {70.0, 179.0, 70.0, 2.95, jump, "70 N: 2.95 across the antimeridian"},
        {89.9, 10.0, 89.9, 100.0, agrees, "89.9 N: 100 degrees is 9 NM"},
        {89.9, 10.0, 89.9, 179.0, agrees, "89.9 N: across the pole, 12 NM"},
        {89.0, 10.0, 89.0, 24.0, disagrees, "89 N: 0.4 spans 22.9"},
        {89.0, 10.0, 89.0, 58.0, jump, "89 N: 1 spans 57.3"},
    };
    for (const Row& r : rows) {
        aircraft = sAircraft{};
        // Enough fixes for the next frame to decode against the position alone.
        for (int i = 0; i < 9; ++i) {
            feed(r.lat, r.lon, alternate(i), kT0 + i);
        }
        ASSERT_EQ(aircraft.consistent_fixes, 8u) << r.what;
        double fix_lon = r.lon + r.d_lon;
        // Brings the sum back into the range up to 180: 179 + 2.9 = 181.9 becomes -178.1. No row
        // goes below -180, so the other side needs no step.
        fix_lon -= fix_lon > 180 ? 360 : 0;
        // Even again, like frame 8, so this frame does not form a pair with the one just before it
        // and is decoded against the position.
        const bool now_published = feed(r.fix_lat, fix_lon, kEven, kT0 + 9);
        EXPECT_EQ(now_published, r.outcome == agrees) << r.what;
        EXPECT_EQ(aircraft.airborne_cpr.state, r.outcome == jump ? 1u : 2u) << r.what;
        const unsigned fixes = r.outcome == jump ? 8u : r.outcome == agrees ? 9u : 0u;
        EXPECT_EQ(aircraft.consistent_fixes, fixes) << r.what;
    }
}

// Tracks crossing the antimeridian stay published through the crossing, in both directions.
TEST_F(AirborneTracking, CrossesTheAntimeridianBothWays) {
    // About 450 kt east or west; the crossing falls between frames 7 and 8, so both the global
    // decode of a pair and the relative decode of single frames cross it.
    const struct {
        double lat;
        double step;  // degrees of longitude a second
    } rows[] = {{-16.0, 0.005}, {-16.0, -0.005}, {70.0, 0.0065}, {70.0, -0.0065}};
    for (const auto& r : rows) {
        aircraft = sAircraft{};
        // With a step of 0.005 the start is 179.9625. Frame 7 is at 179.9975 and frame 8 at
        // 180.0025, which wraps to -179.9975. A negative step mirrors this from -179.9625.
        const double start = (180 - 7.5 * std::fabs(r.step)) * (r.step > 0 ? 1 : -1);
        double lon = start;
        int published_frames = 0;
        for (int i = 0; i < 16; ++i) {
            lon = start + r.step * i;
            if (lon > 180) {
                lon -= 360;
            } else if (lon <= -180) {
                lon += 360;
            }
            published_frames += feed(r.lat, lon, alternate(i), kT0 + i) ? 1 : 0;
        }
        // Of 16 frames the first is stored and the next two give unconfirmed fixes, which leaves
        // 13. One frame lost at the crossing would lower the count.
        EXPECT_EQ(published_frames, 13)
            << "every frame from the fourth, " << r.lat << ", step " << r.step;
        // lon is the wrapped longitude of the last frame, on the far side of the antimeridian, so
        // the sign has to be right too.
        EXPECT_NEAR(aircraft.lon, lon, 1e-3) << r.lat << ", step " << r.step;
        EXPECT_EQ(aircraft.airborne_cpr.state, 2u);
    }
}

// A straight track at 450 kt that passes 6 NM from the North Pole (89.9 N), where the longitude
// turns by more than a degree a second.
TEST_F(AirborneTracking, TrackPastThePoleStaysPublished) {
    // The track stays within 14 NM of the pole and the receiver is 6 NM from it, so the range
    // check does not interfere.
    decoder.setReferencePosition(89.9, 0.0, 0);
    constexpr double kClosestNm = 6.0;
    constexpr double kNmPerSecond = 450.0 / 3600;
    constexpr int kFrames = 200;
    double lat = 0;
    double lon = 0;
    int published_frames = 0;
    for (int i = 0; i < kFrames; ++i) {
        // x runs from -12.5 to 12.375 NM and is 0 at frame 100, where the latitude peaks at 90 - 6
        // / 60.1078 = 89.90.
        const double x = (i - kFrames / 2) * kNmPerSecond;  // along the track, from abeam the pole
        lat = 90 - std::hypot(x, kClosestNm) / kNmPerDegreeLat;
        // The angle around the pole is the longitude. At the closest point it turns by 0.125 / 6
        // radians, about 1.2 degrees, in a second. Subtracting 60 makes it run from about 94 down
        // to -34 degrees, so this track tests the pole without crossing the antimeridian.
        lon = std::atan2(kClosestNm, x) * 180 / std::numbers::pi - 60;
        published_frames += feed(lat, lon, alternate(i), kT0 + i) ? 1 : 0;
    }
    EXPECT_EQ(published_frames, kFrames - 3) << "every frame from the fourth";
    EXPECT_NEAR(aircraft.lat, lat, 1e-4);
    EXPECT_NEAR(aircraft.lon, lon, 1e-2);
}

TEST_F(AirborneTracking, TakeOffContinuesFromTheEstablishedSurfacePosition) {
    // These fields stand for an aircraft whose surface track is established, without feeding the
    // frames for it. The airborne track is still empty, so a publication from one frame can come
    // only from the surface position.
    aircraft.valid = mask(aircraft_bit::position) | mask(aircraft_bit::on_ground);
    aircraft.on_ground = 1;
    aircraft.surface_cpr.state = 2;
    aircraft.consistent_fixes = 10;
    aircraft.lat = 51.47;
    aircraft.lon = -0.45;
    aircraft.update_time[aircraft_bit::position] = kT0 - 3;
    EXPECT_TRUE(feed(51.471, -0.449, kEven, kT0)) << "one frame, decoded against the position";
    EXPECT_EQ(aircraft.on_ground, 0);
    EXPECT_EQ(aircraft.airborne_cpr.state, 2u);

    // Sets up the take-off again with the airborne track cleared. At 11 s the surface position no
    // longer serves as a reference, so the frame is just stored and the count of fixes starts from
    // 0.
    aircraft.update_time[aircraft_bit::position] = kT0;
    aircraft.airborne_cpr = sCPRTrack{};
    aircraft.on_ground = 1;
    EXPECT_FALSE(feed(51.472, -0.448, kEven, kT0 + 11)) << "surface position 11 s old";
    EXPECT_EQ(aircraft.consistent_fixes, 0u);
}

class SurfaceTracking : public ::testing::Test {
protected:
    // Surface positions need a reference, because their encoding repeats every 90 degrees and the
    // receiver's position selects the right solution.
    void SetUp() override { decoder.setReferencePosition(51.5, 0.05, 0); }

    bool feed(double lat, double lon, CPR::Type type, std::int32_t t, unsigned tc = 6) {
        EXPECT_TRUE(
            decoder.decode(position_frame(lat, lon, type, true, t, 0x4840D6, tc), aircraft));
        return published(aircraft);
    }

    cModeS decoder{nullptr};
    sAircraft aircraft;
};

TEST_F(SurfaceTracking, PairOnEachSideOfThePrimeMeridian) {
    const struct {
        double lat, lon;
        double ref_lon;
    } cases[] = {
        {51.47, -0.4543, 0.05},  // aircraft west, receiver east
        {51.47, 0.2000, -0.10},  // aircraft east, receiver west
    };
    for (const auto& c : cases) {
        decoder.setReferencePosition(51.5, c.ref_lon, 0);
        aircraft = sAircraft{};
        EXPECT_FALSE(feed(c.lat, c.lon, kEven, kT0));
        // On the ground the first pair is published at once, without the three agreeing fixes an
        // airborne track needs. The receiver lies across the zero meridian from the aircraft, so
        // the choice of the solution has to work when the signs differ.
        EXPECT_TRUE(feed(c.lat, c.lon, kOdd, kT0 + 1));
        EXPECT_NEAR(aircraft.lon, c.lon, 1e-4);
        EXPECT_EQ(aircraft.on_ground, 1);
        EXPECT_EQ(aircraft.altitude, 0);
        EXPECT_EQ(aircraft.surface_cpr.state, 0u) << "established only after more than 5 fixes";
    }
}

TEST_F(SurfaceTracking, SingleFormatTransponderAfterTwentyOneFrames) {
    int first_fix = 0;
    // The same format is sent throughout, so a pair cannot form. The loop ends at the first
    // published frame, and the limit of 30 keeps it finite if none is published.
    for (int i = 1; i <= 30 && first_fix == 0; ++i) {
        if (feed(51.47, 0.02, kEven, kT0 + i)) {
            first_fix = i;
        }
    }
    EXPECT_EQ(first_fix, 22) << "decoded locally once 21 frames have arrived";
}

TEST_F(SurfaceTracking, AirportListGatesTheFirstFix) {
    // A list that is not committed switches the check off, while a committed empty one refuses the
    // first fix, although getClosestAptDistanceNm() returns 99,999 for both. In the last row 0.1
    // degree of longitude at 51.47 N is about 3.7 NM, over the limit of 2.5.
    const struct {
        std::vector<coordinates_t<double>> airports;
        bool commit;
        bool published;
        const char* what;
    } cases[] = {
        {{}, false, true, "no committed list: no check"},
        {{}, true, false, "committed but empty: never"},
        {{{51.47, 0.06}}, true, true, "airport under 2.5 NM away"},
        {{{51.47, 0.16}}, true, false, "airport 3.7 NM away"},
    };
    for (const auto& c : cases) {
        cModeS local(nullptr);
        local.setReferencePosition(51.5, 0.05, 0);
        for (const auto& a : c.airports) {
            local.addAirport(a.lat, a.lon);
        }
        if (c.commit) {
            local.commitAirports();
        }
        sAircraft a;
        local.decode(position_frame(51.47, 0.06, kEven, true, kT0), a);
        local.decode(position_frame(51.47, 0.06, kOdd, true, kT0 + 1), a);
        EXPECT_EQ(published(a), c.published) << c.what;
    }
}

TEST_F(SurfaceTracking, RangeAndJumpLimits) {
    // 61 NM south of the receiver: beyond the default 60 NM.
    const double far_lat = 51.5 - 61 / kNmPerDegreeLat;
    feed(far_lat, 0.05, kEven, kT0);
    EXPECT_FALSE(feed(far_lat, 0.05, kOdd, kT0 + 1));
    EXPECT_EQ(aircraft.surface_cpr.state, 1u);

    aircraft = sAircraft{};
    feed(51.47, 0.02, kEven, kT0);
    ASSERT_TRUE(feed(51.47, 0.02, kOdd, kT0 + 1));
    EXPECT_FALSE(feed(51.47 + 0.3 / kNmPerDegreeLat, 0.02, kEven, kT0 + 2))
        << "0.3 NM from the position of an aircraft on the ground";
    // The refused fix did not move the position, so the 0.2 NM are measured from the original
    // 51.47 as well.
    EXPECT_TRUE(feed(51.47 + 0.2 / kNmPerDegreeLat, 0.02, kOdd, kT0 + 3));
}

TEST_F(SurfaceTracking, TypeEightNeedsTheLastPositionMap) {
    // No entry: refused.
    feed(51.47, 0.02, kEven, kT0, 8);
    EXPECT_FALSE(feed(51.47, 0.02, kOdd, kT0 + 1, 8));

    // An entry where the aircraft was parked backs the first fix.
    const std::string path = ::testing::TempDir() + "/lpmap_type8.bin";
    decoder.enableLastPositionMap(path);
    sAircraft parked;
    parked.address = 0x4840D6;
    parked.lat = 51.471;
    parked.lon = 0.021;
    // The entry goes straight into the map in memory, so no file has to be loaded. It lies 0.001
    // degrees from the new fix in both directions, less than 0.1 NM.
    decoder.updateLastPos(parked);
    aircraft = sAircraft{};
    aircraft.address = 0x4840D6;
    feed(51.47, 0.02, kEven, kT0 + 10, 8);
    EXPECT_TRUE(feed(51.47, 0.02, kOdd, kT0 + 11, 8));
}

TEST_F(SurfaceTracking, NoReferenceNoSurfacePosition) {
    cModeS bare(nullptr);
    sAircraft a;
    // Called directly with raw coordinates. Without a reference the method returns before it
    // stores the frame, so last_format keeps 2, which stands for neither even (0) nor odd (1).
    EXPECT_FALSE(bare.decodeSurfacePosition(a, 1000, 1000, kEven, kT0, true));
    EXPECT_EQ(a.surface_cpr.last_format, 2) << "nothing stored";
}

TEST(PositionWithReference, DecodesOneFrameWithoutARecord) {
    cModeS decoder(nullptr);
    const auto frame = position_frame(52.2572, 3.9194, kEven, false, kT0);
    // No sAircraft takes part, so nothing is remembered between calls and the given reference
    // alone selects the zone. The last argument is added to the frame's altitude: 38,000 + 250 =
    // 38,250.
    const auto r = decoder.decode_airborne_position_with_ref(frame, {52.0, 4.0, 0}, 250);
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(std::get<0>(*r), 52.2572, 1e-3);
    EXPECT_NEAR(std::get<1>(*r), 3.9194, 1e-3);
    EXPECT_EQ(std::get<2>(*r), 38250) << "barometric altitude plus the offset";
}

}  // namespace
}  // namespace kivo::libdecode
