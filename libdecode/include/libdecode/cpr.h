// Turns CPR-encoded positions into latitude and longitude.

#pragma once

// CPR position decoding: global from an even/odd pair, local against a reference.

#include <array>
#include <cstdint>
#include <optional>

namespace kivo::libdecode {

// A latitude and a longitude in degrees, north and east positive.
template <typename T>
struct coordinates_t {
    T lat{};
    T lon{};
};

namespace CPR {
// CPR format of a position frame.
enum class Type : std::uint8_t { Even = 0, Odd = 1 };
}  // namespace CPR

// The outcome of one CPR decoding: a position or the reason there is none.
struct CPRResult {
    enum class Error : std::uint8_t {
        SameFormat = 0,    // a global decode needs one even and one odd frame
        OutOfRange = 1,    // a coordinate lies outside the globe
        ZoneMismatch = 2,  // the two latitudes lie in different longitude zones
    };

    bool ok = false;
    coordinates_t<double> position;
    Error error = Error::SameFormat;

    static CPRResult success(coordinates_t<double> p) { return {true, p, Error::SameFormat}; }
    static CPRResult failure(Error e) { return {false, {}, e}; }
};

// Longitude-zone transition latitudes (NZ = 15): entry n is the highest latitude with n zones;
// entries 0 and 1 are 0 and 90.
extern const std::array<double, 60> CPR_NL;

// Number of longitude zones at a latitude, 1 to 59.
int cpr_nl(double lat);

// Difference a - b of two longitudes, folded into [-180, 180).
double longitude_difference(double a, double b);

// Compact Position Reporting decoding, 17-bit encoding.
struct CPRDecoder {
    enum class PositionType : std::uint8_t { Airborne = 0, Surface = 1 };

    // Frame 0 is the stored frame, frame 1 the new one; the result is the new frame's position.
    // With a reference the surface grid is used (the reference picks the quadrant), without
    // one the airborne grid.
    static CPRResult decodeGloballyUnambiguousCPR(int lat0, int lon0, CPR::Type type0, int lat1,
                                                  int lon1, CPR::Type type1,
                                                  std::optional<coordinates_t<double>> reference);

    // One frame decoded against a reference within half a zone of it.
    static CPRResult decodeLocallyUnambiguousCPR(int lat, int lon, CPR::Type type,
                                                 coordinates_t<double> reference,
                                                 PositionType kind);
};

}  // namespace kivo::libdecode
