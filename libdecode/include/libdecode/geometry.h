// Bearing and distance from one position to another.

#pragma once

// Great-circle bearing between two points.

namespace kivo::libdecode {

// Initial great-circle bearing from point 1 towards point 2 in whole degrees, 0 to 359; dlon is
// point 2's longitude minus point 1's, all in degrees. For coincident points (both differences
// below 1e-6) returns `default_heading` and leaves `distance_nm` alone; otherwise writes the
// great-circle distance in nautical miles to `distance_nm` when it is not null.
int util_calculate_heading(float lat1, float lat2, float dlon, int default_heading,
                           float* distance_nm);

}  // namespace kivo::libdecode
