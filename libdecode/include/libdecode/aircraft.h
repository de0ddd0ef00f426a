// The per-aircraft record that every decoder writes and every output reads.

#pragma once

// The aircraft record the decoders update, and the bits of its masks.

#include <array>
#include <cstdint>
#include <string>

#include "libdecode/adsb_accuracy.h"
#include "libdecode/mode_s_message.h"
#include "libdecode/relaxed_atomic.h"
#include "libdecode/sample_ring.h"

namespace kivo::libdecode {

// Bit numbers of the `valid`, `updated` and `changed` masks and of `update_time`.
// Bits 2, 6, 32 and 38 to 62 are unused.
namespace aircraft_bit {
inline constexpr unsigned altitude = 0;
inline constexpr unsigned position = 1;  // lat, lon
inline constexpr unsigned track = 3;
inline constexpr unsigned squawk = 4;  // squawk_history
inline constexpr unsigned callsign = 5;
inline constexpr unsigned vertical_rate = 7;
inline constexpr unsigned on_ground = 8;
inline constexpr unsigned ias = 9;
inline constexpr unsigned ground_speed = 10;
inline constexpr unsigned heading = 11;
inline constexpr unsigned gnss_baro_difference = 12;
inline constexpr unsigned tas = 13;
inline constexpr unsigned mach = 14;
inline constexpr unsigned target_altitude = 15;  // target_altitude, commb_target_altitude
inline constexpr unsigned selected_heading = 16;
inline constexpr unsigned selected_track = 17;
inline constexpr unsigned autopilot_modes = 18;
inline constexpr unsigned baro_setting = 19;
inline constexpr unsigned wind = 20;  // wind_direction, wind_speed
inline constexpr unsigned mcp_altitude = 21;
inline constexpr unsigned fms_altitude = 22;
inline constexpr unsigned true_track = 23;
inline constexpr unsigned nic = 24;
inline constexpr unsigned gnss_altitude = 25;
inline constexpr unsigned oat = 26;
inline constexpr unsigned identification = 27;  // category_set, identification_byte
inline constexpr unsigned emergency_state = 28;
inline constexpr unsigned tcas_status = 29;
inline constexpr unsigned sat = 30;
inline constexpr unsigned bds_wind = 31;  // bds_wind_direction, bds_wind_speed
inline constexpr unsigned surveillance_status = 33;
inline constexpr unsigned roll_angle = 34;
inline constexpr unsigned inertial_vertical_rate = 35;
inline constexpr unsigned altitude_reply = 36;  // altitude_reply_history
inline constexpr unsigned mode_a_code = 37;
inline constexpr unsigned candidate_callsign = 63;

constexpr std::uint64_t mask(unsigned bit) {
    return std::uint64_t{1} << bit;
}
}  // namespace aircraft_bit

// State of one kind of CPR position decoding (surface or airborne).
struct sCPRTrack {
    std::uint32_t state = 0;       // 0 no position, 1 collecting candidate fixes, 2 established
    std::uint8_t last_format = 2;  // 0 even, 1 odd, 2 no frame yet (never paired)
    std::uint32_t last_lat = 0;    // raw 17-bit CPR values of the last frame
    std::uint32_t last_lon = 0;
    std::uint32_t last_time = 0;  // receive seconds of the last frame
    double candidate_lat = 0;     // last fix decoded but not yet published
    double candidate_lon = 0;
    std::array<std::uint32_t, 2> frames{};  // frames received in even and in odd format
};

// Autopilot mode bits and the mask of which of them the source reports.
struct sAutopilotModes {
    std::uint8_t modes = 0;
    std::uint8_t known = 0;

    friend bool operator==(const sAutopilotModes&, const sAutopilotModes&) = default;
};

// The state of one aircraft as the decoders know it. Units: feet, knots, feet per minute,
// degrees, millibars, degrees Celsius; update times in whole receive seconds; sample times in
// nanoseconds since the epoch. Identity codes hold four octal digits in four nibbles.
// A default-built record is the new record of the aircraft table: every field 0 or empty except
// where an initialiser below says otherwise.
struct sAircraft {
    std::uint64_t valid = 0;
    std::uint64_t updated = 0;
    std::uint64_t changed = 0;
    // What nearly every frame reads or writes comes first, so that a frame touches a few cache
    // lines of the record rather than one in each corner of it.
    std::uint32_t address = 0;  // with the flag bits of ModeSMessage::get_addr
    std::string callsign;  // beside the address: a new candidate is checked against every record
    std::int32_t altitude = 0;
    sTimeval position_time;  // receive time of the last position; 0 once it expired
    sTimeval last_message_time;
    std::uint32_t receiver_seconds_of_day = 0;  // copied by the processing thread
    std::uint32_t receiver_microseconds = 0;
    std::uint32_t consistent_fixes = 0;
    std::uint32_t vertical_rate_source = 0;  // 1 GNSS, 2 barometric
    double lat = 0;
    double lon = 0;
    float track = 0;
    std::int16_t vertical_rate = 0;
    std::int16_t gnss_baro_difference = 0;
    std::uint8_t nic = 0;
    std::uint8_t position_df = 0;
    std::uint8_t position_type_code = 0;
    std::uint8_t surveillance_status = 0;
    std::uint8_t on_ground = 0;
    std::uint8_t had_position = 0;         // in this run or in the last-position map
    std::uint8_t timestamp_validated = 0;  // last frame's source was SYSTEM- or GPS-VALIDATED
    std::uint8_t timestamp_gps = 0;        // last frame's source was GPS-UNCERTAIN or -VALIDATED
    ADSBAccuracy accuracy;
    sCPRTrack airborne_cpr;
    std::array<std::uint32_t, 64> update_time{};  // entry 63 is never written

    std::uint64_t basestation_valid = 0;  // kept by the SBS-1 output
    std::uint32_t basestation_id = 0;     // kept by the SBS-1 output

    sSampleRing<std::int16_t, 9> squawk_history;
    std::int16_t mode_a_code = 0;     // last DF5 identity code, before confirmation
    std::int64_t es_squawk_time = 0;  // ns; last identity code from an ADS-B status message

    sSampleRing<std::int32_t, 5> altitude_reply_history;
    std::int32_t target_altitude = 0;
    std::int16_t inertial_vertical_rate = 0;

    sSampleRing<std::int32_t, 5> ground_speed_history;
    sSampleRing<std::int32_t, 5> ias_history;
    sSampleRing<std::int32_t, 5> tas_history;
    sSampleRing<std::int32_t, 5> mach_history;  // Mach x 1000

    std::uint8_t emergency_state = 0;
    std::uint8_t tcas_status = 0;  // bit 0 TCAS operational, bit 1 resolution advisory active

    float heading = 0;
    float roll_angle = 0;
    std::uint16_t wind_direction = 0;
    std::uint16_t wind_speed = 0;
    std::uint16_t bds_wind_direction = 0;
    std::uint16_t bds_wind_speed = 0;
    std::uint16_t commb_target_altitude = 0;

    sDualSourceValue<std::int16_t> selected_heading;
    std::int16_t selected_track = 0;
    sDualSourceValue<std::int32_t> mcp_altitude;
    sDualSourceValue<std::int32_t> fms_altitude;
    std::int32_t gnss_altitude = 0;
    sDualSourceValue<std::uint16_t> baro_setting;
    std::uint16_t true_track = 0;

    sSampleRing<std::int32_t, 5> oat_history;
    sSampleRing<std::int32_t, 5> sat_history;
    sDualSourceValue<sAutopilotModes> autopilot_modes;

    sCPRTrack surface_cpr;
    std::int64_t first_seen = 0;       // steady ns of the table's clock, set by the aircraft table
    std::int64_t on_ground_since = 0;  // steady ns of the decoder's clock (LastPositionClocks)

    std::string candidate_callsign;
    std::uint32_t callsign_score = 0;
    std::uint32_t callsign_threshold = 0;  // set to 4 with each new candidate
    std::int32_t callsign_es_count = 0;

    char category_set = 0;                    // 'A' (type code 4) to 'D' (type code 1)
    std::uint8_t identification_byte = 0x20;  // ME byte 0 of the last identification message
    std::uint32_t source = 1;                 // 1 Mode S, 3 UAT

    // Kept by the MLAT client's time-reference choice, which runs on its own thread while the
    // processing thread reads the flag, hence atomic.
    RelaxedAtomic<bool> time_reference{false};  // the MLAT server uses this aircraft as reference
    RelaxedAtomic<std::int32_t> time_reference_score{0};
};

// Finishes a decode that set bits in `updated`: ORs them into `valid`, drops the candidate
// callsign bit from `updated` (remembered, not reported), stamps `update_time` for every bit
// left, and stamps `last_message_time` (and `position_time`, `had_position` for a position).
void commit_decode_updates(sAircraft& aircraft, const sTimeval& receive_time);

// Records a confirmed identity code: a different code (or the first one) is a new sample and
// marks bit 4 changed; a repeat within 10 s adds to the newest sample's count. Sets bit 4 in
// `updated`. `now_ns` is the frame's receive second in nanoseconds.
void update_squawk_history(sAircraft& aircraft, std::int16_t code, std::int64_t now_ns);

// Receive seconds as sample time, in 64 bits: seconds x 1e9 overflows 32-bit arithmetic.
constexpr std::int64_t seconds_to_ns(std::int64_t seconds) {
    return seconds * 1'000'000'000;
}

}  // namespace kivo::libdecode
