// Reads UAT state vectors and mode status into the aircraft records.

#include "libdecode/uat_decoder.h"

#include <array>
#include <cmath>
#include <cstdlib>

#include "libdecode/distance.h"

namespace kivo::libdecode {

namespace {

// A bit field of the payload: `first` counts from bit 7 of byte 0 (bit n is bit 7 - n % 8 of
// byte n / 8), `bits` wide, most significant bit first.
struct Field {
    unsigned first;
    unsigned bits;
};

namespace field {
// Fields need not start or end on a byte boundary: longitude covers bits 55 to 78, from the last
// bit of byte 6 into byte 9.
constexpr Field latitude{32, 23};
constexpr Field longitude{55, 24};
constexpr Field altitude_is_gnss{79, 1};
constexpr Field altitude{80, 12};
constexpr Field nic{92, 4};
constexpr Field air_ground_state{96, 2};
// Airborne.
constexpr Field south{99, 1};
// The airborne and ground layouts share bits: 100 to 109 hold either a velocity component or the
// ground speed, and 112 to 120 lie in both east_west_velocity and angle. Nothing in these bits
// tells which layout applies, so air_ground_state has to be read first.
constexpr Field north_south_velocity{100, 10};
constexpr Field west{110, 1};
constexpr Field east_west_velocity{111, 10};
constexpr Field vertical_rate_barometric{121, 1};
constexpr Field vertical_rate_down{122, 1};
constexpr Field vertical_rate{123, 9};
// On the ground.
constexpr Field ground_speed{100, 10};
constexpr Field angle_type{110, 2};
constexpr Field angle{112, 9};
// Mode status.
constexpr std::array<Field, 3> callsign_words{{{136, 16}, {152, 16}, {168, 16}}};
constexpr Field emergency_state{184, 3};
constexpr Field callsign_id{214, 1};
}  // namespace field

// decode() has checked the payload's length against its type; a field beyond the payload
// reads as 0 all the same rather than past the buffer.
std::uint32_t read(std::span<const std::uint8_t> payload, Field f) {
    // Rounds the end of the field up to whole bytes: for nic, (92 + 4 + 7) / 8 = 12, so bytes 0 to
    // 11 must be there. Callers cannot tell this 0 from a field that really holds 0.
    if ((f.first + f.bits + 7) / 8 > payload.size()) {
        return 0;
    }
    std::uint32_t value = 0;
    // Each step shifts the gathered bits up and appends the next, so bits 1, 0, 1 build 1, 2, 5. A
    // field must not be wider than 32 bits; the widest here has 24.
    for (unsigned n = f.first; n < f.first + f.bits; ++n) {
        value = value << 1 | ((payload[n / 8] >> (7 - n % 8)) & 1u);
    }
    return value;
}

// The raw field has two bits and all four values are named, so the cast from it cannot give an
// unnamed state. The same holds for AngleType.
enum class AirGroundState : std::uint8_t {
    AIRBORNE_SUBSONIC = 0,
    AIRBORNE_SUPERSONIC = 1,
    ON_GROUND = 2,
    RESERVED = 3,
};

enum class AngleType : std::uint8_t {
    NONE = 0,
    TRUE_TRACK = 1,
    MAGNETIC_HEADING = 2,
    TRUE_HEADING = 3,
};

constexpr double kDegreesPerRadian = 57.29577951308232;
// A 24-bit longitude spans the full circle at this step. The 23-bit latitude uses the same step
// and therefore runs from 0 to just under 180 degrees before it is wrapped.
constexpr double kDegreesPerPositionUnit = 360.0 / 16777216.0;  // 360 / 2^24
constexpr float kDegreesPerAngleUnit = 360.0f / 512.0f;
constexpr float kTrackChangeDegrees = 0.1f;

// Base-40 digit to character: digits, letters, space, code 0 and '@'.
constexpr std::array<char, 40> kBase40Characters{'0', '1', '2', '3', '4', '5', '6', '7',  '8', '9',
                                                 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H',  'I', 'J',
                                                 'K', 'L', 'M', 'N', 'O', 'P', 'Q', 'R',  'S', 'T',
                                                 'U', 'V', 'W', 'X', 'Y', 'Z', ' ', '\0', '@', '@'};
constexpr unsigned kBase40WordLimit = 40 * 40 * 40;  // 64000: words at or above are not 3 digits

void set_updated(sAircraft& aircraft, unsigned bit) {
    aircraft.updated |= aircraft_bit::mask(bit);
}

// Separate from `updated`, which says that a message carried the field: `changed` says that the
// value differs from the stored one. In this decoder position, NIC, heading and call sign set only
// `updated`.
void set_changed(sAircraft& aircraft, unsigned bit) {
    aircraft.changed |= aircraft_bit::mask(bit);
}

// A new track replaces the stored one only when it moved by a tenth of a degree or more.
void update_track(sAircraft& aircraft, float track) {
    // The comparison is with the stored track, not the last one received, so a slow drift still
    // gets through: from 90.00, a track of 90.06 is dropped but a following 90.12 is stored.
    if (std::fabs(track - aircraft.track) >= kTrackChangeDegrees) {
        aircraft.track = track;
        set_changed(aircraft, aircraft_bit::track);
    }
    set_updated(aircraft, aircraft_bit::track);
    set_updated(aircraft, aircraft_bit::on_ground);
}

void push_ground_speed(sAircraft& aircraft, std::int32_t knots, std::int64_t now_ns) {
    // The newest sample has to be looked up before the push, or the new speed would be compared
    // with itself. An empty history counts as a change, and an unchanged speed is still pushed
    // with its time.
    const auto* newest = aircraft.ground_speed_history.newest();
    if (newest == nullptr || newest->value != knots) {
        set_changed(aircraft, aircraft_bit::ground_speed);
    }
    aircraft.ground_speed_history.push(knots, now_ns);
    set_updated(aircraft, aircraft_bit::ground_speed);
}

// Track from the magnitudes of the two velocity components and their directions.
float airborne_track(double north_south, double east_west, bool south, bool west) {
    // Keeps the division below away from zero. With both components zero the result is still 90 or
    // 270, chosen by the west bit alone.
    if (north_south == 0) {
        return west ? 270.0f : 90.0f;
    }
    // Both inputs are magnitudes, so the arctangent lies between 0 and 90 degrees and the
    // direction bits pick the quadrant. With 100 and 100 it is 45, giving 45 for north-east, 135
    // for south-east, 225 for south-west and 315 for north-west.
    const auto a = static_cast<float>(std::atan(east_west / north_south) * kDegreesPerRadian);
    if (!south) {
        return west ? 360.0f - a : a;
    }
    return west ? 180.0f + a : 180.0f - a;
}

}  // namespace

// Returns false only before anything is written, so a rejected message leaves the record as it
// was. After the length check the result is true even if single fields turn out to be unavailable.
bool UATDecoder::decode(const UATMessage& message, sAircraft& aircraft) const {
    const Payload payload = message.payload();
    if (message.direction != UATMessage::MessageDirection::DOWNLINK || payload.empty()) {
        return false;
    }
    const UATMessage::MessageType type = message.type();
    const std::size_t expected_size =
        type == 0 ? UATMessage::kBasicPayloadBytes : UATMessage::kLongPayloadBytes;
    if (payload.size() != expected_size) {
        return false;
    }

    // Only whole seconds go into the history times; commit_decode_updates below gets the full
    // receive time.
    const std::int64_t now_ns = seconds_to_ns(message.receive_time.tv_sec);
    if (includes_SV(type)) {
        decode_SV(payload, aircraft, now_ns);
    }
    if (includes_MS(type)) {
        decode_MS(payload, aircraft, now_ns);
    }
    commit_decode_updates(aircraft, message.receive_time);
    return true;
}

// The order matters: the velocity step settles on_ground, which the position step uses to pick its
// range limit. A NIC of 0 skips the position, but altitude is decoded either way.
void UATDecoder::decode_SV(Payload payload, sAircraft& aircraft, std::int64_t now_ns) const {
    aircraft.nic = static_cast<std::uint8_t>(read(payload, field::nic));
    set_updated(aircraft, aircraft_bit::nic);
    decode_SV_HorizontalVelocity(payload, aircraft, now_ns);
    if (aircraft.nic != 0) {
        decode_SV_Position(payload, aircraft);
    }
    decode_SV_Altitude(payload, aircraft);
}

void UATDecoder::decode_SV_HorizontalVelocity(Payload payload, sAircraft& aircraft,
                                              std::int64_t now_ns) {
    const auto state = static_cast<AirGroundState>(read(payload, field::air_ground_state));
    switch (state) {
        case AirGroundState::AIRBORNE_SUBSONIC:
        case AirGroundState::AIRBORNE_SUPERSONIC: {
            aircraft.on_ground = 0;
            set_updated(aircraft, aircraft_bit::on_ground);
            const std::uint32_t ns_field = read(payload, field::north_south_velocity);
            const std::uint32_t ew_field = read(payload, field::east_west_velocity);
            if (ns_field == 0 || ew_field == 0) {
                return;  // a component not available: no track, speed or vertical rate
            }
            const std::uint32_t knots_per_step =
                state == AirGroundState::AIRBORNE_SUPERSONIC ? 4 : 1;
            // Field value 0 means not available, so 1 stands for zero knots and the subtraction
            // cannot wrap. A field of 101 gives 100 knots subsonic and 400 supersonic.
            const double north_south = (ns_field - 1) * knots_per_step;
            const double east_west = (ew_field - 1) * knots_per_step;
            update_track(aircraft,
                         airborne_track(north_south, east_west, read(payload, field::south) != 0,
                                        read(payload, field::west) != 0));
            // The cast drops the fraction: components of 100 and 100 give 141.42, stored as 141.
            // Even two supersonic components of 1022 * 4 stay below 5800, well within 16 bits.
            const auto speed = static_cast<std::uint16_t>(
                std::sqrt(east_west * east_west + north_south * north_south));
            push_ground_speed(aircraft, speed, now_ns);
            decode_SV_VerticalVelocity(payload, aircraft);
            break;
        }
        case AirGroundState::ON_GROUND: {
            aircraft.on_ground = 1;
            set_updated(aircraft, aircraft_bit::on_ground);
            if (const std::uint32_t speed_field = read(payload, field::ground_speed);
                speed_field != 0) {
                push_ground_speed(aircraft, static_cast<std::int32_t>(speed_field - 1), now_ns);
            }
            // Nine bits divide the circle into 512 steps, so a raw 128 is 90 degrees. The angle
            // type decides whether this becomes the track, the heading or nothing.
            const float angle =
                static_cast<float>(read(payload, field::angle)) * kDegreesPerAngleUnit;
            switch (static_cast<AngleType>(read(payload, field::angle_type))) {
                case AngleType::TRUE_TRACK:
                    update_track(aircraft, angle);
                    break;
                case AngleType::MAGNETIC_HEADING:
                case AngleType::TRUE_HEADING:
                    aircraft.heading = angle;
                    set_updated(aircraft, aircraft_bit::on_ground);
                    set_updated(aircraft, aircraft_bit::heading);
                    break;
                case AngleType::NONE:
                    break;
            }
            break;
        }
        // Leaves on_ground at its earlier value, which decode_SV_Position then uses for its range
        // limit.
        case AirGroundState::RESERVED:
            break;
    }
}

void UATDecoder::decode_SV_VerticalVelocity(Payload payload, sAircraft& aircraft) {
    const std::uint32_t rate_field = read(payload, field::vertical_rate);
    if (rate_field == 0) {
        return;
    }
    // The largest field value gives 510 * 64 = 32640, which still fits in 16 bits, as does its
    // negative. A field of 11 gives 640, or -640 with the down bit set.
    auto rate = static_cast<std::int16_t>((rate_field - 1) * 64);
    if (read(payload, field::vertical_rate_down) != 0) {
        rate = static_cast<std::int16_t>(-rate);
    }
    if (rate != aircraft.vertical_rate) {
        set_changed(aircraft, aircraft_bit::vertical_rate);
        aircraft.vertical_rate = rate;
    }
    aircraft.vertical_rate_source = read(payload, field::vertical_rate_barometric) != 0 ? 2 : 1;
    set_updated(aircraft, aircraft_bit::vertical_rate);
}

void UATDecoder::decode_SV_Position(Payload payload, sAircraft& aircraft) const {
    // The upper part of the raw range stands for negative angles. A raw latitude of 6291456 is 135
    // degrees and becomes -45; a raw longitude of 12582912 is 270 and becomes -90.
    double lat = read(payload, field::latitude) * kDegreesPerPositionUnit;
    if (lat > 90) {
        lat -= 180;
    }
    double lon = read(payload, field::longitude) * kDegreesPerPositionUnit;
    if (lon > 180) {
        lon -= 360;
    }
    if (has_reference) {
        const double range_nm =
            aircraft.on_ground != 0 ? max_range_surface_nm : max_range_airborne_nm;
        // Written as a negated "less than" so that a NaN distance is rejected too. A rejected
        // position leaves the stored one and its `updated` bit alone. Without a reference no range
        // test is made.
        if (!(util_calculate_distance<double>(lat, reference_lat, lon - reference_lon) <
              range_nm)) {
            return;
        }
    }
    aircraft.lat = lat;
    aircraft.lon = lon;
    aircraft.position_df = static_cast<std::uint8_t>(payload[0] >> 3);
    set_updated(aircraft, aircraft_bit::position);
}

void UATDecoder::decode_SV_Altitude(Payload payload, sAircraft& aircraft) {
    const std::uint32_t altitude_field = read(payload, field::altitude);
    if (altitude_field == 0) {
        return;
    }
    // Steps of 25 feet, with 0 kept for "not available": 1 is -1000 feet and 1441 is 35000.
    const auto feet = static_cast<std::int32_t>(altitude_field) * 25 - 1025;
    if (read(payload, field::altitude_is_gnss) != 0) {
        aircraft.gnss_altitude = feet;
        set_updated(aircraft, aircraft_bit::gnss_altitude);
        return;
    }
    if (feet != aircraft.altitude) {
        set_changed(aircraft, aircraft_bit::altitude);
        aircraft.altitude = feet;
    }
    set_updated(aircraft, aircraft_bit::altitude);
}

// Yields exactly eight characters or nothing: two from the first word and three from each of the
// others. decode_MS_IdentityCode relies on this when it indexes the first four.
std::optional<std::string> UATDecoder::callsign_characters(
    std::span<const std::uint16_t, 3> words) {
    std::string characters;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const unsigned word = words[i];
        if (word >= kBase40WordLimit) {
            return std::nullopt;
        }
        // The word is split by 40 * 40 and 40: 36842 gives 23, 1 and 2, or "N12". The limit check
        // above has to come first, since 64000 / 1600 = 40 would index past the table.
        const std::array<unsigned, 3> digits{word / 1600, word % 1600 / 40, word % 40};
        // The first digit of the first word is not part of the call sign and is skipped, so 36842
        // in that place adds only "12".
        for (std::size_t d = (i == 0 ? 1 : 0); d < digits.size(); ++d) {
            characters.push_back(kBase40Characters[digits[d]]);
        }
    }
    return characters;
}

void UATDecoder::decode_MS(Payload payload, sAircraft& aircraft, std::int64_t now_ns) {
    std::array<std::uint16_t, 3> words{};
    for (std::size_t i = 0; i < words.size(); ++i) {
        words[i] = static_cast<std::uint16_t>(read(payload, field::callsign_words[i]));
    }
    // A word outside base 40 leaves the call sign field undecoded; the rest still counts.
    if (const auto characters = callsign_characters(words)) {
        // The same eight characters carry either a call sign or an identity code, and this bit
        // alone tells which.
        if (read(payload, field::callsign_id) != 0) {
            decode_MS_Callsign(*characters, aircraft);
        } else {
            decode_MS_IdentityCode(*characters, aircraft, now_ns);
        }
    }
    aircraft.emergency_state = static_cast<std::uint8_t>(read(payload, field::emergency_state));
    set_updated(aircraft, aircraft_bit::emergency_state);
}

void UATDecoder::decode_MS_Callsign(const std::string& characters, sAircraft& aircraft) {
    std::string callsign;
    for (const char c : characters) {
        // Ends the call sign at the first space or code 0 character, both below 33. A field that
        // begins with one stores an empty call sign and still marks it as updated.
        if (static_cast<unsigned char>(c) < 33 || callsign.size() == 8) {
            break;
        }
        callsign.push_back(c);
    }
    aircraft.callsign = std::move(callsign);
    set_updated(aircraft, aircraft_bit::callsign);
}

void UATDecoder::decode_MS_IdentityCode(const std::string& characters, sAircraft& aircraft,
                                        std::int64_t now_ns) {
    std::uint32_t code = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const char c = characters[i];
        // A single non-digit among the first four characters drops the whole code, leaving the
        // squawk history untouched.
        if (c < '0' || c > '9') {
            return;
        }
        // Packs one decimal digit into each four bits, so the characters "1200" become 0x1200, not
        // the number 1200.
        code = code << 4 | static_cast<std::uint32_t>(c - '0');
    }
    update_squawk_history(aircraft, static_cast<std::int16_t>(code), now_ns);
}

}  // namespace kivo::libdecode
