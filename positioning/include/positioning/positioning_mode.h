// The kinds of GPS source the daemon can use.

#pragma once

// The GPS source kinds.

#include <cstdint>

namespace kivo::positioning {

// The GPS source kind, as the gps-mode setting and the Radarcape detection choose it.
enum class PositioningMode : std::uint8_t {
    NotConfigured = 0,
    Tsip = 1,       // TSIP over TCP
    Nmea = 2,       // NMEA 0183 over TCP
    Jetvision = 3,  // the GPS records inside a Radarcape's Beast stream
};

}  // namespace kivo::positioning
