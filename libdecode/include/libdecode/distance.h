// Great-circle distance between two positions in nautical miles.

#pragma once

// Great-circle distance.

namespace kivo::libdecode {

// Great-circle distance in nautical miles by the spherical law of cosines.
// dlon is the second point's longitude minus the first's, in degrees.
// The float form is the double computation narrowed, so both agree.
template <typename T>
T util_calculate_distance(T lat1, T lat2, T dlon);

template <>
double util_calculate_distance<double>(double lat1, double lat2, double dlon);
template <>
float util_calculate_distance<float>(float lat1, float lat2, float dlon);

}  // namespace kivo::libdecode
