// The EMS message of the legacy feed payload: the aircraft's extended surveillance values.

#include <algorithm>
#include <bit>
#include <initializer_list>
#include <optional>

#include "feed/feed_freshness.h"
#include "sbs1tcp/feed/feed_payload.h"

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::decoder::feed::kNsPerSecond;
using kivo::decoder::feed::RecordTime;
using kivo::decoder::feed::ring_vote;
using kivo::decoder::feed::truncated_unsigned;
using kivo::decoder::feed::VoteRule;
using kivo::libdecode::sAircraft;

constexpr std::uint64_t bits(std::initializer_list<unsigned> numbers) {
    std::uint64_t mask = 0;
    for (const unsigned n : numbers) {
        mask |= bit::mask(n);
    }
    return mask;
}

// Values that come with the position's surveillance: fresh while no older than 30 s before the
// last position (all of them when there is no recent position).
constexpr std::uint64_t kPositionAgedBits =
    bits({bit::ias, bit::heading, bit::tas, bit::mach, bit::wind, bit::nic, bit::gnss_altitude,
          bit::tcas_status, bit::bds_wind, bit::roll_angle});
constexpr std::int64_t kBeforePositionSeconds = 30;
// Intentions and weather: fresh while updated in the last 120 s before the last message.
constexpr std::uint64_t kMessageAgedBits =
    bits({bit::selected_heading, bit::selected_track, bit::autopilot_modes, bit::baro_setting,
          bit::mcp_altitude, bit::fms_altitude, bit::oat, bit::emergency_state, bit::sat});
constexpr std::int64_t kMessageAgeSeconds = 120;
// Two-source values: the ADS-B slot, else the Comm-B slot, received in the last 120 s.
constexpr std::int64_t kTwoSourceSeconds = 120;

constexpr VoteRule kAirspeedVote{5, 15};     // knots, seconds
constexpr VoteRule kTemperatureVote{4, 45};  // degrees, seconds

constexpr std::uint32_t kUatSource = 3;
constexpr std::uint8_t kDf18 = 18;
constexpr std::uint32_t kNotFromDf18 = 5;

// The valid bits whose values are fresh enough to send.
std::uint64_t fresh_fields(const sAircraft& aircraft, const RecordTime& time) {
    const std::int64_t position_cutoff =
        std::int64_t{aircraft.position_time.tv_sec} - kBeforePositionSeconds;
    const std::int64_t message_cutoff = time.seconds() - kMessageAgeSeconds;
    std::uint64_t fresh = 0;
    for (std::uint64_t rest = aircraft.valid & (kPositionAgedBits | kMessageAgedBits); rest != 0;
         rest &= rest - 1) {
        const auto b = static_cast<unsigned>(std::countr_zero(rest));
        const bool position_aged = (kPositionAgedBits & bit::mask(b)) != 0;
        if (time.updated_at(b) >= (position_aged ? position_cutoff : message_cutoff)) {
            fresh |= bit::mask(b);
        }
    }
    return fresh;
}

// What kind of source gave the last position: a DF18 position is classed by its type code.
std::uint32_t position_source(const sAircraft& aircraft) {
    if (aircraft.source == kUatSource || aircraft.position_df != kDf18) {
        return kNotFromDf18;
    }
    const std::uint8_t type_code = aircraft.position_type_code;
    if (type_code < 2) {
        return 2;
    }
    if (type_code == 2 || type_code == 5) {
        return 3;
    }
    return 4;
}

template <typename T>
std::optional<T> fresh_source(const kivo::libdecode::sDualSourceValue<T>& value,
                              std::int64_t since_ns) {
    if (value.adsb.time >= since_ns) {
        return value.adsb.value;
    }
    if (value.commb.time >= since_ns) {
        return value.commb.value;
    }
    return std::nullopt;
}

// Direction halved in the high byte, speed capped at 255 knots in the low byte.
std::uint32_t packed_wind(std::uint16_t direction, std::uint16_t speed) {
    constexpr std::uint16_t kFastestSent = 255;
    const unsigned packed = (unsigned{direction} / 2) << 8 | std::min(speed, kFastestSent);
    return packed & 0xFFFFU;
}

}  // namespace

namespace kivo::proto {

void fill_EMS_from_sAircraft(const sAircraft& aircraft, EMS& ems,
                             const kivo::decoder::ProgramClockNs& now) {
    const RecordTime time(aircraft);
    const std::uint64_t fresh = fresh_fields(aircraft, time);
    const auto has = [fresh](unsigned b) { return (fresh & bit::mask(b)) != 0; };
    const std::int64_t two_source_since = now() - kTwoSourceSeconds * kNsPerSecond;

    ems.set_position_source(position_source(aircraft));
    // A new record's identification byte is not 0, so only a received identification counts.
    constexpr std::uint8_t kLowestCategoryByte = 16;  // type codes 2 to 4
    if ((aircraft.valid & bit::mask(bit::identification)) != 0 &&
        aircraft.identification_byte >= kLowestCategoryByte) {
        ems.set_aircraft_category(aircraft.identification_byte);
    }
    if (has(bit::ias)) {
        if (const auto ias = ring_vote(aircraft.ias_history, kAirspeedVote, time.ns())) {
            ems.set_ias(static_cast<std::uint32_t>(*ias));
        }
    }
    if (has(bit::tas)) {
        if (const auto tas = ring_vote(aircraft.tas_history, kAirspeedVote, time.ns())) {
            ems.set_tas(static_cast<std::uint32_t>(*tas));
        }
    }
    if (has(bit::heading)) {
        ems.set_heading(truncated_unsigned(aircraft.heading));
    }
    if (has(bit::mach)) {
        if (const auto* mach = aircraft.mach_history.newest()) {
            ems.set_mach(static_cast<std::uint16_t>(mach->value));
        }
    }
    if (has(bit::wind) || has(bit::bds_wind)) {
        // The reported wind wins unless the calculated one is clearly newer.
        const float reported_age = 0.75F * static_cast<float>(time.age(bit::bds_wind));
        const auto calculated_age = static_cast<float>(time.age(bit::wind));
        if (reported_age < calculated_age) {
            ems.set_wind_dir_and_speed(
                packed_wind(aircraft.bds_wind_direction, aircraft.bds_wind_speed));
            ems.set_wind_data_source(REPORTED);
        } else {
            ems.set_wind_dir_and_speed(packed_wind(aircraft.wind_direction, aircraft.wind_speed));
            ems.set_wind_data_source(CALCULATED);
        }
    }
    if (has(bit::baro_setting)) {
        if (const auto qnh = fresh_source(aircraft.baro_setting, two_source_since)) {
            ems.set_qnh(*qnh);
        }
    }
    if (has(bit::mcp_altitude)) {
        if (const auto altitude = fresh_source(aircraft.mcp_altitude, two_source_since)) {
            ems.set_altitude_mcp(static_cast<std::uint32_t>(*altitude));
        }
    }
    if (has(bit::fms_altitude)) {
        if (const auto altitude = fresh_source(aircraft.fms_altitude, two_source_since)) {
            ems.set_altitude_fms(static_cast<std::uint32_t>(*altitude));
        }
    }
    if (has(bit::oat) || has(bit::sat)) {
        if (const auto reported = ring_vote(aircraft.sat_history, kTemperatureVote, time.ns())) {
            ems.set_outside_air_temperature(*reported);
            ems.set_oat_data_source(REPORTED);
        } else if (const auto calculated =
                       ring_vote(aircraft.oat_history, kTemperatureVote, time.ns())) {
            ems.set_outside_air_temperature(*calculated);
            ems.set_oat_data_source(CALCULATED);
        }
    }
    if (has(bit::autopilot_modes)) {
        if (const auto modes = fresh_source(aircraft.autopilot_modes, two_source_since)) {
            ems.set_autopilot_flags(unsigned{modes->known} << 8 | modes->modes);
        }
    }
    if (has(bit::selected_heading)) {
        if (const auto heading = fresh_source(aircraft.selected_heading, two_source_since)) {
            ems.set_selected_heading(static_cast<std::uint16_t>(*heading));
        }
    }
    if (has(bit::selected_track)) {
        ems.set_selected_track(static_cast<std::uint16_t>(aircraft.selected_track));
    }
    if (has(bit::nic)) {
        ems.set_precision(aircraft.nic);
    }
    if (has(bit::gnss_altitude)) {
        // Truncated toward zero; a negative altitude travels as its two's complement.
        constexpr std::int32_t kFeetPerUnit = 25;
        ems.set_altitude_gps(static_cast<std::uint32_t>(aircraft.gnss_altitude / kFeetPerUnit));
    }
    if (has(bit::emergency_state)) {
        ems.set_emergency_status(aircraft.emergency_state);
    }
    if (has(bit::tcas_status)) {
        ems.set_tcas_status(aircraft.tcas_status);
    }
    if (has(bit::roll_angle)) {
        ems.set_roll_angle(static_cast<std::int32_t>(aircraft.roll_angle));
    }
}

}  // namespace kivo::proto
