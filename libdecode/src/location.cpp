// Moves points by a distance and bearing, and measures bearings and distances.

#include "libdecode/location.h"

#include <cmath>

#include "libdecode/distance.h"
#include "libdecode/geometry.h"

namespace kivo::libdecode {

namespace {
// Moves a point by treating the earth as locally flat, with fixed kilometres per degree, and
// measures bearings and distances through the great-circle helpers. directionFrom falls back to
// the flat formula when the helper finds the points too close together. Angles are worked out in
// double and returned as float.
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kKmPerDegreeLatitude = 111.325;
constexpr double kKmPerDegreeLongitudeAtEquator = 111.05;
// util_calculate_distance's earth radius, and the one distances in metres use.
constexpr double kEarthRadiusNm = 3443.89849;
constexpr double kEarthRadiusMetres = 6371009.0;
constexpr int kNoHeading = -1;

// Into [-180, 180]. A step near a pole divides by a cosine close to 0, so one turn of 360 is not
// always enough.
double wrap_longitude(double longitude) {
    // Values in range pass unchanged, so both -180 and 180 can come out; 190 becomes -170.
    if (longitude < -180 || longitude > 180) {
        longitude = std::remainder(longitude, 360.0);
    }
    return longitude;
}
}  // namespace

CLLocationCoordinate2D CLLocationCoordinate2D::offset(float bearing, float distance_km) const {
    const double bearing_rad = bearing * kRadiansPerDegree;
    double lat = latitude + std::cos(bearing_rad) * distance_km / kKmPerDegreeLatitude;
    double lon =
        longitude + std::sin(bearing_rad) * distance_km /
                        (std::cos(latitude * kRadiansPerDegree) * kKmPerDegreeLongitudeAtEquator);
    lon = wrap_longitude(lon);
    // Past a pole the point comes down the opposite meridian: latitude 91 becomes 89 and longitude
    // turns by 180. The longitude was wrapped before, so the sum is at most 360 and one
    // subtraction is enough.
    if (lat > 90 || lat < -90) {
        lat = (lat > 90 ? 180 : -180) - lat;
        lon += 180;
        if (lon > 180) {
            lon -= 360;
        }
    }
    return {static_cast<float>(lat), static_cast<float>(lon)};
}

float CLLocationCoordinate2D::directionFrom(const CLLocationCoordinate2D& other) const {
    const float dlon = other.longitude - longitude;
    // Real headings are 0 to 359, so -1 can only mean that the points nearly coincide. The heading
    // runs from this point towards the other.
    const int heading = util_calculate_heading(latitude, other.latitude, dlon, kNoHeading, nullptr);
    if (heading != kNoHeading) {
        return static_cast<float>(heading);
    }
    double bearing =
        std::atan2(std::cos(latitude * kRadiansPerDegree) * kKmPerDegreeLongitudeAtEquator * dlon,
                   (other.latitude - latitude) * kKmPerDegreeLatitude) /
        kRadiansPerDegree;
    if (bearing < 0) {
        bearing += 360;
    }
    return static_cast<float>(bearing);
}

float CLLocation::distanceFromLocationMeters(const CLLocation& other) const {
    // Dividing by the nautical-mile radius gives the angle at the earth's centre, which the metre
    // radius turns into metres.
    const double nm =
        util_calculate_distance<double>(latitude, other.latitude, other.longitude - longitude);
    return static_cast<float>(nm / kEarthRadiusNm * kEarthRadiusMetres);
}

bool CLLocation::is_set() const {
    return std::fabs(latitude) > 0.00001f && std::fabs(longitude) > 0.00001f;
}

}  // namespace kivo::libdecode
