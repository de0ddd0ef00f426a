// Decodes CPR positions, globally from an even/odd pair or locally against a reference.

#include "libdecode/cpr.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kivo::libdecode {

// clang-format off
const std::array<double, 60> CPR_NL = {
    0.0,         90.0,        87.0,        86.53536998, 85.75541621, 84.89166191,
    83.99173563, 83.07199445, 82.13956981, 81.19801349, 80.24923213, 79.29428225,
    78.33374083, 77.36789461, 76.39684391, 75.42056257, 74.43893416, 73.45177442,
    72.45884545, 71.45986473, 70.45451075, 69.44242631, 68.42322022, 67.39646774,
    66.36171008, 65.31845310, 64.26616523, 63.20427479, 62.13216659, 61.04917774,
    59.95459277, 58.84763776, 57.72747354, 56.59318756, 55.44378444, 54.27817472,
    53.09516153, 51.89342469, 50.67150166, 49.42776439, 48.16039128, 46.86733252,
    45.54626723, 44.19454951, 42.80914012, 41.38651832, 39.92256684, 38.41241892,
    36.85025108, 35.22899598, 33.53993436, 31.77209708, 29.91135686, 27.93898710,
    25.82924707, 23.54504487, 21.02939493, 18.18626357, 14.82817437, 10.4704713,
};
// clang-format on

namespace {

// Dividing a 17-bit CPR field by this gives the position within its zone as a fraction from 0 to
// just below 1.
constexpr double kScale = 131072.0;  // 2^17
// Latitudes up to two units in the last place above 90 are rounding, not a bad frame.
const double kLatitudeLimit = std::bit_cast<double>(std::uint64_t{0x4056800000000002});

// Floored modulo, whose result is never negative for a positive `b`: cpr_mod(-1, 60) is 59, where
// std::fmod gives -1. Zone numbers south of the equator or west of the reference meridian rely on
// this.
double cpr_mod(double a, double b) {
    return a - b * std::floor(a / b);
}

double zone_span(CPRDecoder::PositionType kind) {
    return kind == CPRDecoder::PositionType::Surface ? 90.0 : 360.0;
}

// Of the candidates, the one nearest to `reference` by circular distance; the earlier wins ties.
template <std::size_t N>
double nearest_longitude(const double (&candidates)[N], double reference) {
    double best = candidates[0];
    double best_distance = std::fabs(longitude_difference(best, reference));
    for (std::size_t i = 1; i < N; ++i) {
        const double distance = std::fabs(longitude_difference(candidates[i], reference));
        if (distance < best_distance) {
            best = candidates[i];
            best_distance = distance;
        }
    }
    return best;
}

// The surface grid repeats every 90 degrees of latitude: the reference picks the hemisphere.
double nearest_surface_latitude(double lat, double reference) {
    // For example, 52 with a reference of -35 becomes -38, which is 3 degrees away instead of 87.
    // A shift that would leave the range of -90 to 90 is not considered.
    double best = lat;
    if (lat + 90 <= 90 && std::fabs(lat + 90 - reference) < std::fabs(best - reference)) {
        best = lat + 90;
    }
    if (lat - 90 >= -90 && std::fabs(lat - 90 - reference) < std::fabs(best - reference)) {
        best = lat - 90;
    }
    return best;
}

}  // namespace

// Entry n of the table is the highest latitude that still has n longitude zones, and the entries
// fall as n grows. Searching downwards from 59 therefore finds the largest n that fits: 52 degrees
// is above entry 37 (51.89) but not above entry 36 (53.10), so the result is 36. Both hemispheres
// share the table.
int cpr_nl(double lat) {
    const double a = std::fabs(lat);
    if (a <= CPR_NL[59]) {
        return 59;
    }
    for (int n = 58; n >= 1; --n) {
        if (a <= CPR_NL[static_cast<std::size_t>(n)]) {
            return n;
        }
    }
    return 1;
}

// Signed difference from -180 up to, but not including, 180. For 170 and -170 it is -20, not 340.
double longitude_difference(double a, double b) {
    return cpr_mod(a - b + 180.0, 360.0) - 180.0;
}

// Takes the older frame first and the newer second, and returns the position of the newer one.
// Passing a reference is what selects surface decoding.
CPRResult CPRDecoder::decodeGloballyUnambiguousCPR(int lat0, int lon0, CPR::Type type0, int lat1,
                                                   int lon1, CPR::Type type1,
                                                   std::optional<coordinates_t<double>> reference) {
    if (type0 == type1) {
        return CPRResult::failure(CPRResult::Error::SameFormat);
    }
    const bool surface = reference.has_value();
    const double span = surface ? 90.0 : 360.0;
    const bool new_is_odd = type1 == CPR::Type::Odd;
    const double even_lat = new_is_odd ? lat0 : lat1;
    const double odd_lat = new_is_odd ? lat1 : lat0;
    const double even_lon = new_is_odd ? lon0 : lon1;
    const double odd_lon = new_is_odd ? lon1 : lon0;

    // The latitude zone number, from how far the two grids have drifted apart. With an even field
    // of 65536 and an odd one of 46967 it is floor(8.0002 + 0.5) = 8, and the even latitude is 6 *
    // (8 + 0.5) = 51 degrees.
    const double j = std::floor((59 * even_lat - 60 * odd_lat) / kScale + 0.5);
    double rlat_even = span / 60 * (cpr_mod(j, 60) + even_lat / kScale);
    double rlat_odd = span / 59 * (cpr_mod(j, 59) + odd_lat / kScale);
    // Southern airborne latitudes come out between 270 and 360: 325 means -35.
    if (rlat_even >= 270) {
        rlat_even -= 360;
    }
    if (rlat_odd >= 270) {
        rlat_odd -= 360;
    }
    if (surface) {
        rlat_even = nearest_surface_latitude(rlat_even, reference->lat);
        rlat_odd = nearest_surface_latitude(rlat_odd, reference->lat);
    }
    // Tested before the clamp below, which would otherwise turn an impossible latitude into a
    // pole.
    if (std::fabs(rlat_even) > kLatitudeLimit || std::fabs(rlat_odd) > kLatitudeLimit) {
        return CPRResult::failure(CPRResult::Error::OutOfRange);
    }
    rlat_even = std::fmax(-90.0, std::fmin(90.0, rlat_even));
    rlat_odd = std::fmax(-90.0, std::fmin(90.0, rlat_odd));

    // The longitude step combines both frames, which works only if both latitudes have the same
    // number of zones. An aircraft crossing a zone boundary between the frames fails here.
    const int nl = cpr_nl(rlat_even);
    if (nl != cpr_nl(rlat_odd)) {
        return CPRResult::failure(CPRResult::Error::ZoneMismatch);
    }
    // An odd frame has one zone fewer. The lower bound of 1 prevents a division by zero near the
    // poles, where nl is 1.
    const int ni = std::max(nl - static_cast<int>(type1), 1);
    const double m = std::floor((even_lon * (nl - 1) - odd_lon * nl) / kScale + 0.5);
    double lon = span / ni * (cpr_mod(m, ni) + lon1 / kScale);
    if (surface) {
        double reference_lon = reference->lon;
        if (reference_lon < 0) {
            reference_lon += 360;
        }
        // Surface longitudes repeat every 90 degrees. With lon = 4 and a reference of -84, taken
        // as 276, the candidate 274 wins and is wrapped to -86 below.
        const double candidates[] = {lon, lon + 90, lon + 180, lon + 270};
        lon = nearest_longitude(candidates, reference_lon);
    }
    if (lon > 180) {
        lon -= 360;
    }
    if (std::fabs(lon) > 180) {
        return CPRResult::failure(CPRResult::Error::OutOfRange);
    }
    return CPRResult::success({new_is_odd ? rlat_odd : rlat_even, lon});
}

// Needs only one frame, but the reference must lie within half a zone of the true position: 3
// degrees of latitude for an even airborne frame. Beyond that the result is a plausible position
// in the wrong zone.
CPRResult CPRDecoder::decodeLocallyUnambiguousCPR(int lat, int lon, CPR::Type type,
                                                  coordinates_t<double> reference,
                                                  PositionType kind) {
    const double span = zone_span(kind);
    const int odd = static_cast<int>(type);
    const double dlat = span / (odd ? 59 : 60);
    // The zone of the reference, moved by -1, 0 or 1 to the nearest match. With 6-degree zones, a
    // reference of 53.8 and a field at 0.1 of a zone, this is 8 + floor(0.5 + 0.967 - 0.1) = 9,
    // giving 54.6 degrees.
    const double j = std::floor(reference.lat / dlat) +
                     std::floor(0.5 + cpr_mod(reference.lat, dlat) / dlat - lat / kScale);
    double rlat = dlat * (j + lat / kScale);
    if (rlat >= 270) {
        rlat -= 360;
    }
    if (std::fabs(rlat) > 90) {
        return CPRResult::failure(CPRResult::Error::OutOfRange);
    }
    // Depends on the decoded latitude, not the reference's, so latitude has to come first. It is 0
    // for an odd frame where only one zone exists; a single zone of 360 degrees is then used.
    const int ni = cpr_nl(rlat) - odd;
    double dlon = ni > 0 ? 360.0 / ni : 360.0;
    if (kind == PositionType::Surface) {
        dlon *= 0.25;
    }
    // Chooses the longitude zone nearest to the reference in the same way as `j` does for
    // latitude.
    const double m = std::floor(reference.lon / dlon) +
                     std::floor(0.5 + cpr_mod(reference.lon, dlon) / dlon - lon / kScale);
    double rlon = dlon * (m + lon / kScale);
    // A reference just east of -180 puts the nearest zone's position below -180: wrap it.
    if (rlon > 180) {
        rlon -= 360;
    } else if (rlon <= -180) {
        // An exact -180 becomes 180, so each meridian has just one value in the result.
        rlon += 360;
    }
    if (std::fabs(rlon) > 180) {
        return CPRResult::failure(CPRResult::Error::OutOfRange);
    }
    return CPRResult::success({rlat, rlon});
}

}  // namespace kivo::libdecode
