// Great-circle distance in nautical miles.

#include "libdecode/distance.h"

#include <algorithm>
#include <cmath>

namespace kivo::libdecode {

namespace {
constexpr double kEarthRadiusNm = 3443.89849;
constexpr double kRadiansPerDegree = 0.017453292519943295;
}  // namespace

template <>
double util_calculate_distance<double>(double lat1, double lat2, double dlon) {
    const double phi1 = lat1 * kRadiansPerDegree;
    const double phi2 = lat2 * kRadiansPerDegree;
    double c = std::cos(phi1) * std::cos(phi2) * std::cos(dlon * kRadiansPerDegree) +
               std::sin(phi1) * std::sin(phi2);
    // Rounding can push c just past +-1 for (nearly) identical or antipodal points.
    c = std::clamp(c, -1.0, 1.0);
    return std::acos(c) * kEarthRadiusNm;
}

template <>
float util_calculate_distance<float>(float lat1, float lat2, float dlon) {
    return static_cast<float>(util_calculate_distance<double>(lat1, lat2, dlon));
}

}  // namespace kivo::libdecode
