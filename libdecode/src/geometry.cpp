// Great-circle bearing and distance between two positions.

#include "libdecode/geometry.h"

#include <algorithm>
#include <cmath>

namespace kivo::libdecode {

namespace {
constexpr float kRadiansPerDegreeSingle = 0.017453292f;
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kEarthRadiusNm = 3443.8984375;
constexpr float kCoincidentDegrees = 0.000001f;
}  // namespace

int util_calculate_heading(float lat1, float lat2, float dlon, int default_heading,
                           float* distance_nm) {
    if (std::fabs(dlon) < kCoincidentDegrees && std::fabs(lat1 - lat2) < kCoincidentDegrees) {
        return default_heading;
    }
    // Radians in single precision, their sines and cosines in double.
    const double phi1 = lat1 * kRadiansPerDegreeSingle;
    const double phi2 = lat2 * kRadiansPerDegreeSingle;
    const double lambda = dlon * kRadiansPerDegreeSingle;
    const double sin1 = std::sin(phi1);
    const double cos1 = std::cos(phi1);
    const double sin2 = std::sin(phi2);
    const double cos2 = std::cos(phi2);
    const double cos_lambda = std::cos(lambda);

    const auto x = static_cast<float>(cos1 * sin2 - sin1 * cos2 * cos_lambda);
    const auto y = static_cast<float>(std::sin(lambda) * cos2);
    if (distance_nm != nullptr) {
        // Rounding pushes the cosine past 1 for points a few metres apart, where acos is NaN.
        const double c = std::clamp(cos2 * cos1 * cos_lambda + sin2 * sin1, -1.0, 1.0);
        *distance_nm = static_cast<float>(std::acos(c) * kEarthRadiusNm);
    }
    const auto bearing = static_cast<int>(std::atan2(double{y}, double{x}) / kRadiansPerDegree);
    return (bearing + 360) % 360;
}

}  // namespace kivo::libdecode
