// Bearings, distances and offsets of points, near the poles and for coincident points.

#include "libdecode/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libdecode/location.h"

namespace kivo::libdecode {
namespace {

TEST(CalculateHeading, BearingsAndDistances) {
    struct Case {
        float lat1, lat2, dlon;
        int heading;
        float distance_nm;
        const char* what;
    };
    const Case cases[] = {
        // acos(cos(0.017453292f)) x 3443.8984375, the single-precision degree of the formula.
        {0, 0, 1, 90, 60.10736f, "one degree east on the equator"},
        {0, 1, 0, 0, 60.10736f, "one degree north"},
        {0, -1, 0, 180, 60.10736f, "one degree south"},
        {0, 0, -1, 270, 60.10736f, "one degree west"},
        {51.0f, 52.0f, 1.0f, 31, 70.80f, "north-east at 51 N (31.5 degrees)"},
    };
    for (const auto& c : cases) {
        // Starting at -1, a distance that was never written falls outside the tolerance of every
        // row.
        float distance = -1;
        EXPECT_EQ(util_calculate_heading(c.lat1, c.lat2, c.dlon, -1, &distance), c.heading)
            << c.what;
        EXPECT_NEAR(distance, c.distance_nm, 0.1f) << c.what;
    }
    // Repeats the first row with a tolerance of 0.001 instead of 0.1, which ties down the earth
    // radius in use.
    float distance = -1;
    util_calculate_heading(0, 0, 1, -1, &distance);
    EXPECT_NEAR(distance, 60.107f, 0.001f);
}

// The caller's default comes back unchanged, and the distance keeps its old value, so callers must
// set it beforehand. 48.5000005f rounds to 48.5f; the second call thus differs only in longitude,
// by too little to count.
TEST(CalculateHeading, CoincidentPointsGiveTheDefaultAndNoDistance) {
    float distance = 42;
    EXPECT_EQ(util_calculate_heading(48.5f, 48.5f, 0, -1, &distance), -1);
    EXPECT_EQ(util_calculate_heading(48.5f, 48.5000005f, 0.0000005f, 7, &distance), 7);
    EXPECT_EQ(distance, 42);
    EXPECT_EQ(util_calculate_heading(10, 11, 0, -1, nullptr), 0);  // no distance asked for
}

TEST(CalculateHeading, NearPointsHaveAFiniteDistance) {
    // A few metres apart the cosine rounds past 1, where acos is NaN.
    std::mt19937 rng(42);
    // The fixed seed makes the run repeatable. The largest step is 0.0001 degrees each way, about
    // 0.0085 nautical miles diagonally, which stays under the bound of 0.01.
    std::uniform_real_distribution<float> lat(-80, 80);
    std::uniform_real_distribution<float> step(0.000002f, 0.0001f);
    for (int i = 0; i < 20000; ++i) {
        const float l = lat(rng);
        float distance = -1;
        util_calculate_heading(l, l + step(rng), step(rng), -1, &distance);
        ASSERT_TRUE(std::isfinite(distance)) << l;
        ASSERT_LT(distance, 0.01f) << l;
    }
}

TEST(Location, OffsetSteps) {
    struct Case {
        CLLocationCoordinate2D from;
        float bearing, km;
        CLLocationCoordinate2D to;
        const char* what;
    };
    const Case cases[] = {
        {{0, 0}, 0, 111.325f, {1, 0}, "one degree north"},
        {{0, 0}, 90, 111.05f, {0, 1}, "one degree east on the equator"},
        {{60, 10}, 270, 111.05f, {60, 8}, "a degree of longitude is half as long at 60 N"},
        {{0, 179.5f}, 90, 111.05f, {0, -179.5f}, "east over the antimeridian"},
        {{0, -179.5f}, 270, 111.05f, {0, 179.5f}, "west over the antimeridian"},
        {{89.5f, 10}, 0, 100, {89.60173f, -170}, "over the north pole"},
        {{-89.5f, -30}, 180, 100, {-89.60173f, 150}, "over the south pole"},
    };
    for (const auto& c : cases) {
        const auto to = c.from.offset(c.bearing, c.km);
        EXPECT_NEAR(to.latitude, c.to.latitude, 1e-4) << c.what;
        EXPECT_NEAR(to.longitude, c.to.longitude, 1e-4) << c.what;
    }
}

TEST(Location, OffsetNearAPoleKeepsTheLongitudeInRange) {
    // The longitude step divides by the cosine of a latitude close to 90 degrees.
    const CLLocationCoordinate2D near_pole{89.9999f, 20};
    // Going east at this latitude, the step is about 2.6 million degrees, so adding or subtracting
    // 360 once would not bring the longitude back into range.
    for (const float bearing : {45.0f, 90.0f, 270.0f}) {
        const auto to = near_pole.offset(bearing, 500);
        EXPECT_GE(to.longitude, -180) << bearing;
        EXPECT_LE(to.longitude, 180) << bearing;
    }
}

// The bearing runs from the object to the argument: a point to the east gives 90.
TEST(Location, DirectionFrom) {
    const CLLocationCoordinate2D origin{0, 0};
    EXPECT_FLOAT_EQ(origin.directionFrom({0, 1}), 90);
    EXPECT_FLOAT_EQ(origin.directionFrom({-1, 0}), 180);
    // Too close for the great circle: the flat-earth bearing.
    EXPECT_FLOAT_EQ(origin.directionFrom({0, 0.0000005f}), 90);
    // The flat-earth branch must also wrap its result into 0 to 360, so west is 270 and not -90.
    EXPECT_FLOAT_EQ(origin.directionFrom({0, -0.0000005f}), 270);
    EXPECT_FLOAT_EQ(origin.directionFrom(origin), 0);
}

// One degree is 111.195 km here, while offset() uses 111.325 km north and 111.05 km east, so going
// out with one and measuring with the other does not match exactly.
TEST(Location, DistanceInMetresAndIsSet) {
    const CLLocation origin{0, 0};
    const CLLocation one_east{0, 1};
    const CLLocation london{51.5f, -0.1f};
    EXPECT_NEAR(origin.distanceFromLocationMeters(one_east), 111195.08f, 0.5f);
    EXPECT_NEAR(one_east.distanceFromLocationMeters(origin), 111195.08f, 0.5f);
    EXPECT_EQ(london.distanceFromLocationMeters(london), 0);

    struct Case {
        CLLocation location;
        bool set;
    };
    // A coordinate of 0 in either axis counts as unset, even with the other one filled in. Values
    // as small as 0.00002 of either sign count as set.
    const Case cases[] = {
        {{51.5f, -0.1f}, true},        {{0, 0}, false}, {{51.5f, 0}, false}, {{0, 10}, false},
        {{0.00002f, -0.00002f}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.location.is_set(), c.set) << c.location.latitude << "," << c.location.longitude;
    }
}

}  // namespace
}  // namespace kivo::libdecode
