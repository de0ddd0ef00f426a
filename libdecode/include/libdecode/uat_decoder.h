// Decodes UAT downlink messages into the aircraft records.

#pragma once

// The UAT decoder.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "libdecode/aircraft.h"
#include "libdecode/uat_message.h"

namespace kivo::libdecode {

// Decodes UAT downlink messages into aircraft records: the state vector (position, altitude,
// velocity, NIC) and the mode status (callsign or identity code, emergency state). Plain data
// members, set directly by the processing thread; a default-built decoder has no reference.
class UATDecoder {
public:
    double reference_lat = 0;  // degrees
    double reference_lon = 0;  // degrees
    double reference_alt = 0;  // feet; kept, not used
    double max_range_airborne_nm = 0;
    double max_range_surface_nm = 0;
    bool has_reference = false;

    // False, leaving the record untouched, for an uplink message, an empty payload or a payload
    // whose length does not fit its type; true otherwise, with the record's masks maintained
    // (without clearing `updated` and `changed` first).
    bool decode(const UATMessage& message, sAircraft& aircraft) const;

    static bool includes_SV(UATMessage::MessageType type) { return type <= 10; }
    static bool includes_MS(UATMessage::MessageType type) { return type == 1 || type == 3; }

    // The eight characters of the three call sign words (the first base-40 digit, the emitter
    // category, skipped); nullopt when a word is not three base-40 digits (64000 and above).
    static std::optional<std::string> callsign_characters(std::span<const std::uint16_t, 3> words);

private:
    using Payload = std::span<const std::uint8_t>;

    void decode_SV(Payload payload, sAircraft& aircraft, std::int64_t now_ns) const;
    static void decode_SV_HorizontalVelocity(Payload payload, sAircraft& aircraft,
                                             std::int64_t now_ns);
    static void decode_SV_VerticalVelocity(Payload payload, sAircraft& aircraft);
    void decode_SV_Position(Payload payload, sAircraft& aircraft) const;
    static void decode_SV_Altitude(Payload payload, sAircraft& aircraft);
    static void decode_MS(Payload payload, sAircraft& aircraft, std::int64_t now_ns);
    static void decode_MS_Callsign(const std::string& characters, sAircraft& aircraft);
    static void decode_MS_IdentityCode(const std::string& characters, sAircraft& aircraft,
                                       std::int64_t now_ns);
};

}  // namespace kivo::libdecode
