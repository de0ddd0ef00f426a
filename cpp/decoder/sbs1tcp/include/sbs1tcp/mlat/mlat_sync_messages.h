// Time-reference offers to the MLAT server and the server's choice among them.

#pragma once

#include <cstdint>
#include <vector>

namespace kivo::decoder {

// One time-reference offer to the MLAT server, as the aircraft table fills it; the MLAT
// messages serialise it field by field.
struct mlat_message_sync_offer {
    std::uint32_t address = 0;
    double lat = 0;
    double lon = 0;
    std::int32_t altitude = 0;              // barometric, feet
    std::int32_t gnss_altitude = 0;         // feet
    std::int16_t gnss_baro_difference = 0;  // feet
    std::uint16_t baro_setting = 0;         // hPa; 0 when the aircraft reported none
};

// The server's answer: the aircraft it uses as time references. The count is the vector's size,
// so a parser bounds it by the payload it read.
struct mlat_message_sync_request {
    std::vector<std::uint32_t> addresses;
};

}  // namespace kivo::decoder
