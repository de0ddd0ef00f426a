// The recorded traffic fixtures and the distance of a reported position from the true one.

#pragma once

// The recorded traffic fixtures and how far a reported position lies from the true one.
#include <cmath>
#include <string>

namespace traffic_fixture {

inline std::string data_file(const char* name) {
    return std::string(KIVO_FIXTURES) + "/" + name;
}

inline double distance_nm(double lat1, double lon1, double lat2, double lon2) {
    constexpr double kEarthRadiusNm = 3440.065;
    const auto rad = [](double d) { return d * M_PI / 180.0; };
    const double a =
        std::pow(std::sin(rad(lat2 - lat1) / 2), 2) +
        std::cos(rad(lat1)) * std::cos(rad(lat2)) * std::pow(std::sin(rad(lon2 - lon1) / 2), 2);
    return 2 * kEarthRadiusNm * std::asin(std::sqrt(a));
}

}  // namespace traffic_fixture
