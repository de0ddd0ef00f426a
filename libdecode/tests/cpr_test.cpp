// The CPR decoder against known positions, zone transitions and both reference modes.

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include <test_support/frame_from_hex.h>
#include "es_test_support.h"
#include "libdecode/bit_reader.h"
#include "libdecode/cpr.h"

namespace kivo::libdecode {
namespace {

using testing::cpr_encode;
constexpr auto kEven = CPR::Type::Even;
constexpr auto kOdd = CPR::Type::Odd;

// The loop starts at 2 because n = 1 would make the divisor 1 - cos(2 pi) zero. For n = 2 the root
// is the sine of 3 degrees, so the formula gives 87 degrees, the edge that the case list below
// uses too. The index into CPR_NL is the zone count, and the entry is the highest latitude that
// still has that many zones.
TEST(CprNl, TableMatchesTheClosedForm) {
    constexpr double kNz = 15;
    for (int n = 2; n <= 59; ++n) {
        const double expected = std::acos(std::sqrt((1 - std::cos(std::numbers::pi / (2 * kNz))) /
                                                    (1 - std::cos(2 * std::numbers::pi / n)))) *
                                180 / std::numbers::pi;
        EXPECT_NEAR(CPR_NL[static_cast<std::size_t>(n)], expected, 1e-7) << "n = " << n;
    }
    const struct {
        double lat;
        int nl;
    } cases[] = {
        {0.0, 59},         {10.4704713, 59},  // the last transition belongs to the lower band
        {-10.4704714, 58}, {87.0, 2},         // southern latitudes alike
        {87.1, 1},         {90.0, 1},        {52.2572, 36},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpr_nl(c.lat), c.nl) << c.lat;
    }
}

// Each transition latitude belongs to the band below it, on both hemispheres; a hair above it is
// the next band up.
TEST(CprNl, EveryTransition) {
    // A step of one representable double leaves no gap in which a comparison with < instead of <=
    // could hide. The step is skipped for n = 1, since no band with 0 zones follows.
    for (int n = 1; n <= 59; ++n) {
        const double edge = CPR_NL[static_cast<std::size_t>(n)];
        EXPECT_EQ(cpr_nl(edge), n) << "n = " << n;
        EXPECT_EQ(cpr_nl(-edge), n) << "n = " << n;
        if (n > 1) {
            EXPECT_EQ(cpr_nl(std::nextafter(edge, 90.0)), n - 1) << "n = " << n;
            EXPECT_EQ(cpr_nl(-std::nextafter(edge, 90.0)), n - 1) << "n = " << n;
        }
    }
    // Latitudes beyond the poles and NaN must still give a usable count: 1 rather than 0, which
    // could not serve as a divisor.
    EXPECT_EQ(cpr_nl(90.5), 1);
    EXPECT_EQ(cpr_nl(-180.0), 1);
    EXPECT_EQ(cpr_nl(std::nan("")), 1);
}

// The published airborne pair of aircraft 40621D.
TEST(CprGlobal, PublishedAirbornePair) {
    const auto even = testing::frame_from_hex("8D40621D58C382D690C8AC2863A7");
    const auto odd = testing::frame_from_hex("8D40621D58C386435CC412692AD6");
    // Skipping four bytes puts the reader on the ME field, behind the format byte and the 3-byte
    // address. Bits count from 0 here with both ends included, so 22 to 38 are the 17 latitude
    // bits that SquitterBuilder calls ME bits 23 to 39.
    const auto fields = [](const ModeSMessage& m) {
        const BitReader r(m.frame + 4);
        return std::pair{static_cast<int>(r.get_value(22, 38)),
                         static_cast<int>(r.get_value(39, 55))};
    };
    const auto [even_lat, even_lon] = fields(even);
    const auto [odd_lat, odd_lon] = fields(odd);
    ASSERT_EQ(even_lat, 93000);
    ASSERT_EQ(odd_lon, 50194);

    // The frame passed second is the newest, and the result is the position on its grid. Even
    // latitude zones are 6 degrees high, and zone 8 gives 6 * (8 + 93000 / 131072) = 52.2572.
    auto r = CPRDecoder::decodeGloballyUnambiguousCPR(odd_lat, odd_lon, kOdd, even_lat, even_lon,
                                                      kEven, std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_NEAR(r.position.lat, 52.25720, 5e-6) << "even frame newest";
    EXPECT_NEAR(r.position.lon, 3.91937, 5e-6);

    r = CPRDecoder::decodeGloballyUnambiguousCPR(even_lat, even_lon, kEven, odd_lat, odd_lon, kOdd,
                                                 std::nullopt);
    ASSERT_TRUE(r.ok);
    EXPECT_NEAR(r.position.lat, 52.26578, 5e-6) << "odd frame newest";
    EXPECT_NEAR(r.position.lon, 3.93891, 5e-6);

    // The zone number comes from the offset between the even and the odd grid, so two frames of
    // one format cannot settle it.
    r = CPRDecoder::decodeGloballyUnambiguousCPR(even_lat, even_lon, kEven, even_lat, even_lon,
                                                 kEven, std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, CPRResult::Error::SameFormat);
}

// Global decoding combines both longitudes under one zone count, so the two latitudes must agree
// on it. Here the even one gives 35 and the odd one 34, and any longitude computed from them would
// be meaningless.
TEST(CprGlobal, LatitudesInDifferentZonesAreRefused) {
    // Either side of the boundary between 35 and 34 zones (54.278 degrees).
    const auto even = cpr_encode(54.27, 5.0, kEven, false);
    const auto odd = cpr_encode(54.29, 5.0, kOdd, false);
    const auto r = CPRDecoder::decodeGloballyUnambiguousCPR(even.lat, even.lon, kEven, odd.lat,
                                                            odd.lon, kOdd, std::nullopt);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, CPRResult::Error::ZoneMismatch);
}

TEST(CprGlobal, SurfaceQuadrantFollowsTheReference) {
    const struct {
        double lat, lon;          // the aircraft
        double ref_lat, ref_lon;  // the receiver
        const char* what;
    } cases[] = {
        {51.4700, -0.4543, 51.5, -0.30, "both west of 0 degrees"},
        {51.4700, -0.4543, 51.5, 0.05, "aircraft west, receiver east of 0 degrees"},
        {51.4700, 0.2000, 51.5, -0.10, "aircraft east, receiver west of 0 degrees"},
        {-33.9400, 151.1750, -33.9, 151.2, "southern hemisphere, east"},
        {40.6400, -73.7800, 40.7, -73.9, "western hemisphere"},
        {-16.6800, 179.9000, -16.7, -179.95, "aircraft east, receiver west of 180 degrees"},
    };
    for (const auto& c : cases) {
        // Both orders are run so that the result is computed once on the even grid and once on the
        // odd one.
        for (const auto newest : {kEven, kOdd}) {
            const auto older = newest == kEven ? kOdd : kEven;
            const auto a = cpr_encode(c.lat, c.lon, older, true);
            const auto b = cpr_encode(c.lat, c.lon, newest, true);
            const auto r = CPRDecoder::decodeGloballyUnambiguousCPR(
                a.lat, a.lon, older, b.lat, b.lon, newest,
                coordinates_t<double>{c.ref_lat, c.ref_lon});
            ASSERT_TRUE(r.ok) << c.what;
            // A surface latitude step is 1.5 / 131072, about 0.000011 degrees, so the tolerance
            // leaves room for several steps but not for a wrong zone.
            EXPECT_NEAR(r.position.lat, c.lat, 1e-4) << c.what;
            EXPECT_NEAR(r.position.lon, c.lon, 1e-4) << c.what;
        }
    }
}

// The fixture of a surface pair encoded at 51.47, -0.4543.
TEST(CprGlobal, SurfacePairBesideThePrimeMeridian) {
    // These literals pin the encoder itself, so that an error shared by encoder and decoder cannot
    // cancel out. For the even latitude, 51.47 lies 0.47 above a multiple of 1.5, and 0.47 / 1.5 *
    // 131072 rounds to 41069.
    EXPECT_EQ(cpr_encode(51.47, -0.4543, kEven, true).lat, 41069);
    EXPECT_EQ(cpr_encode(51.47, -0.4543, kEven, true).lon, 106592);
    EXPECT_EQ(cpr_encode(51.47, -0.4543, kOdd, true).lat, 97183);
    EXPECT_EQ(cpr_encode(51.47, -0.4543, kOdd, true).lon, 107254);
    // The longitude candidates lie 90 degrees apart, among them -0.4543 and 89.5457. The reference
    // at 0.05 is half a degree from the first, although its sign differs.
    const auto r = CPRDecoder::decodeGloballyUnambiguousCPR(
        41069, 106592, kEven, 97183, 107254, kOdd, coordinates_t<double>{51.5, 0.05});
    ASSERT_TRUE(r.ok);
    EXPECT_NEAR(r.position.lon, -0.4543, 1e-4) << "not the quadrant 90 degrees east";
}

// A single frame is enough here because the reference supplies the zone. It must lie within half a
// zone of the aircraft: 3 degrees of latitude for an even airborne frame, but only 0.75 for an
// even surface one.
TEST(CprLocal, DecodesNearTheReference) {
    const struct {
        double lat, lon;
        double ref_lat, ref_lon;
        CPRDecoder::PositionType kind;
        const char* what;
    } cases[] = {
        {52.2572, 3.9194, 52.0, 4.0, CPRDecoder::PositionType::Airborne, "ordinary"},
        {10.0, 179.90, 10.1, -179.95, CPRDecoder::PositionType::Airborne,
         "reference just west of 180: wraps from below -180"},
        {10.0, -179.90, 10.1, 179.95, CPRDecoder::PositionType::Airborne,
         "reference just east of 180"},
        {-16.68, 179.98, -16.7, -179.99, CPRDecoder::PositionType::Surface,
         "surface grid across 180"},
        {51.47, -0.4543, 51.5, 0.05, CPRDecoder::PositionType::Surface, "surface grid across 0"},
    };
    for (const auto& c : cases) {
        for (const auto type : {kEven, kOdd}) {
            const bool surface = c.kind == CPRDecoder::PositionType::Surface;
            const auto v = cpr_encode(c.lat, c.lon, type, surface);
            const auto r = CPRDecoder::decodeLocallyUnambiguousCPR(v.lat, v.lon, type,
                                                                   {c.ref_lat, c.ref_lon}, c.kind);
            ASSERT_TRUE(r.ok) << c.what;
            EXPECT_NEAR(r.position.lat, c.lat, 1e-3) << c.what;
            EXPECT_NEAR(r.position.lon, c.lon, 1e-3) << c.what;
            // Results stay above -180 and may reach 180. In the second case the longitude nearest
            // the reference of -179.95 is -180.10, which has to come back as 179.90.
            EXPECT_GT(r.position.lon, -180.0) << c.what;
            EXPECT_LE(r.position.lon, 180.0) << c.what;
        }
    }
}

// The result is the first longitude minus the second, taken the short way round: 179.9 - (-179.9)
// = 359.8 becomes -0.2. At exactly half a circle the sign is fixed as negative, so 90 against -90
// gives -180.
TEST(CprLongitudes, CircularDifference) {
    EXPECT_NEAR(longitude_difference(179.9, -179.9), -0.2, 1e-9);
    EXPECT_NEAR(longitude_difference(-179.9, 179.9), 0.2, 1e-9);
    EXPECT_NEAR(longitude_difference(0.1, -0.1), 0.2, 1e-9);
    EXPECT_NEAR(longitude_difference(90, -90), -180, 1e-9);
}

}  // namespace
}  // namespace kivo::libdecode
