// Great-circle distances at known points and where rounding could go wrong.

#include "libdecode/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace kivo::libdecode {
namespace {

// The sum of sin² and cos² of one latitude can round to just above 1, where acos returns NaN. Only
// some latitudes do so, hence the many samples, with a fixed seed to repeat them. Rounding just
// below 1 gives a small distance instead of 0, about 0.00005, which the limit allows.
TEST(Distance, IdenticalPointsAreZeroEvenWhereRoundingPushesPastOne) {
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> lat(-90.0, 90.0);
    for (int i = 0; i < 10000; ++i) {
        const double l = lat(rng);
        const double d = util_calculate_distance<double>(l, l, 0.0);
        ASSERT_FALSE(std::isnan(d)) << "lat " << l;
        ASSERT_LT(d, 1e-3) << "lat " << l;
    }
}

TEST(Distance, KnownDistances) {
    struct Case {
        double lat1, lat2, dlon, nm;
        const char* what;
    };
    // The sphere's radius is 3443.89849 nautical miles, so one degree is about 60.107. The last
    // case takes its expected value from the function itself and therefore checks only that 359.9
    // and -0.1 degrees agree.
    const Case cases[] = {
        {0, 0, 1, 3443.89849 * std::numbers::pi / 180, "one degree of longitude on the equator"},
        {0, 1, 0, 3443.89849 * std::numbers::pi / 180, "one degree of latitude"},
        {0, 0, 180, 3443.89849 * std::numbers::pi, "antipodes on the equator"},
        {51.47, 51.47, 359.9, util_calculate_distance<double>(51.47, 51.47, -0.1),
         "dlon wraps around the circle"},
    };
    for (const auto& c : cases) {
        EXPECT_NEAR(util_calculate_distance<double>(c.lat1, c.lat2, c.dlon), c.nm, 1e-6) << c.what;
    }
}

TEST(Distance, FloatFormIsTheDoubleResultNarrowed) {
    // The double call gets float literals on purpose: both calls then start from identical inputs,
    // and exact equality can be required.
    const float f = util_calculate_distance<float>(52.3f, 48.1f, 7.25f);
    const double d = util_calculate_distance<double>(52.3f, 48.1f, 7.25f);
    EXPECT_EQ(f, static_cast<float>(d));
}

}  // namespace
}  // namespace kivo::libdecode
