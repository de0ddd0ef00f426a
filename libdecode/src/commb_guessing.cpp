// Carries what a recognised Comm-B register says into the aircraft record.

#include <cmath>
#include <cstdlib>

#include "libdecode/aircraft_bds_helper.h"
#include "libdecode/bds_20.h"
#include "libdecode/bds_40.h"
#include "libdecode/bds_44.h"
#include "libdecode/bds_50.h"
#include "libdecode/bds_60.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

// What a register's update asks to derive afterwards. The derivations read nothing that the
// rest of the update writes, so they can run once the update is done.
struct Derivations {
    // Asked for by a new TAS or a new Mach, the two values the temperature is worked out from.
    bool oat = false;
    // Asked for by a track or heading report, provided the other inputs are known and recent
    // enough.
    bool wind = false;
};

constexpr std::uint64_t kWindInputs =
    mask(aircraft_bit::altitude) | mask(aircraft_bit::vertical_rate) |
    mask(aircraft_bit::ground_speed) | mask(aircraft_bit::heading) | mask(aircraft_bit::tas) |
    mask(aircraft_bit::true_track);
// Climbing or descending faster, the ground and air velocities no longer lie in one plane.
constexpr int kSteepestWindVerticalRate = 3499;  // ft/min
// Ground speeds a track and turn report may carry into the record.
constexpr std::uint16_t kLowestStoredGroundSpeed = 50;    // kt
// Both bounds are inclusive: 50 and 549 are stored, 49 and 550 are not.
constexpr std::uint16_t kHighestStoredGroundSpeed = 549;  // kt

// Takes `valid` and `updated` together so that a value set by the present frame counts as known.
// Comparing with the whole mask demands every input, not just one of them. The rate limit holds in
// both directions: -3499 passes, -3500 does not.
bool wind_inputs_known(const sAircraft& aircraft) {
    return ((aircraft.valid | aircraft.updated) & kWindInputs) == kWindInputs &&
           std::abs(int{aircraft.vertical_rate}) <= kSteepestWindVerticalRate;
}

// Seconds since the value of `bit` was last set; negative when it was set by a later frame.
std::int64_t age_seconds(const sAircraft& aircraft, unsigned bit, std::uint32_t now_s) {
    // Widened to 64 bits before subtracting, so a value stamped 103 seen at 100 gives -3 rather
    // than a huge unsigned number. A negative age passes the callers' upper limits.
    return std::int64_t{now_s} - aircraft.update_time[bit];
}

// The cast is unchecked: call it only after get_bds_type() has named the matching register, as the
// switch in decode_message_guessing_bds does.
template <typename Register>
const Register& as(const BDSInterface& decoded) {
    return static_cast<const Register&>(decoded);
}

// The record's autopilot byte holds approach in bit 1 and altitude hold in bit 2, the
// register's flags the other way round.
constexpr std::uint8_t kRecordVnav = 0x01;
constexpr std::uint8_t kRecordApproach = 0x02;
constexpr std::uint8_t kRecordAltitudeHold = 0x04;
// Used in the `known` byte, where it covers the three mode flags as one group.
constexpr std::uint8_t kRecordModesKnown = 0x07;
// Also a `known` bit. It vouches for both source bits of the modes byte, so the two bytes do not
// match bit for bit from here up.
constexpr std::uint8_t kRecordTargetSourceKnown = 0x08;
constexpr unsigned kRecordTargetSourceShift = 3;  // bits 3-4

// Reads the altitudes from the record, not from the register, so a selected altitude from an
// earlier reply serves when the present one carries none. An unknown source gives 0.
std::uint16_t target_altitude_of(TargetAltitudeSource source, const sAircraft& aircraft) {
    switch (source) {
        case TargetAltitudeSource::aircraft_altitude:
            return static_cast<std::uint16_t>(aircraft.altitude);
        case TargetAltitudeSource::mcp_fcu_selected_altitude:
            return static_cast<std::uint16_t>(aircraft.mcp_altitude.commb.value);
        case TargetAltitudeSource::fms_selected_altitude:
            return static_cast<std::uint16_t>(aircraft.fms_altitude.commb.value);
        case TargetAltitudeSource::unknown:
            break;
    }
    return 0;
}

// The selected altitudes have to be stored before the target altitude source is handled, because
// target_altitude_of looks them up in the record. In the other order the target would lag one
// reply behind.
void apply_selected_intention(const BDS40& reg, sAircraft& aircraft, std::int64_t sample_ns) {
    if (reg.has_mcp_altitude()) {
        aircraft.mcp_altitude.set_commb(reg.get_mcp_altitude(), sample_ns);
        aircraft.updated |= mask(aircraft_bit::mcp_altitude);
    }
    if (reg.has_fms_altitude()) {
        aircraft.fms_altitude.set_commb(reg.get_fms_altitude(), sample_ns);
        aircraft.updated |= mask(aircraft_bit::fms_altitude);
    }
    if (reg.has_barometric_pressure_setting()) {
        aircraft.baro_setting.set_commb(
            static_cast<std::uint16_t>(reg.get_barometric_pressure_setting()), sample_ns);
        aircraft.updated |= mask(aircraft_bit::baro_setting);
    }

    // Collects the mode flags and the target source, which the register reports independently, so
    // that both reach the record in one set_commb call.
    sAutopilotModes modes;
    if (reg.has_mcp_fcu_mode()) {
        modes.known |= kRecordModesKnown;
        modes.modes |=
            static_cast<std::uint8_t>((reg.is_autopilot_vnav_mode() ? kRecordVnav : 0) |
                                      (reg.is_autopilot_approach_mode() ? kRecordApproach : 0) |
                                      (reg.is_autopilot_alt_hold_mode() ? kRecordAltitudeHold : 0));
        aircraft.updated |= mask(aircraft_bit::autopilot_modes);
    }
    if (reg.has_target_altitude_source()) {
        const TargetAltitudeSource source = reg.get_target_altitude_source();
        // Stored and marked as updated even when the source is unknown; the altitude is then 0.
        aircraft.commb_target_altitude = target_altitude_of(source, aircraft);
        modes.known |= kRecordTargetSourceKnown;
        modes.modes |=
            static_cast<std::uint8_t>(static_cast<unsigned>(source) << kRecordTargetSourceShift);
        aircraft.updated |= mask(aircraft_bit::target_altitude);
    }
    // A register that reports neither group leaves the modes stored earlier, and their sample
    // time, untouched.
    if (modes.known != 0) {
        aircraft.autopilot_modes.set_commb(modes, sample_ns);
    }
}

void apply_meteorological_report(const BDS44& reg, sAircraft& aircraft, std::int64_t sample_ns) {
    if (reg.has_wind_information()) {
        aircraft.bds_wind_speed = reg.get_wind_speed();
        // A direction of 360 is stored as 0.
        aircraft.bds_wind_direction = static_cast<std::uint16_t>(reg.get_wind_direction() % 360);
        aircraft.updated |= mask(aircraft_bit::bds_wind);
    }
    if (reg.has_static_air_temperature()) {
        // Adding a half and taking the floor rounds halves upwards, also below zero: -2.5 becomes
        // -2, where std::lround would give -3.
        aircraft.sat_history.push(
            static_cast<std::int32_t>(std::floor(reg.get_static_air_temperature() + 0.5F)),
            sample_ns);
        aircraft.updated |= mask(aircraft_bit::sat);
    }
}

// Stores the fields first and judges the wind inputs last, so that the track, TAS and ground speed
// of this very report count. Fields the register lacks keep their former values in the record.
Derivations apply_track_and_turn(const BDS50& reg, sAircraft& aircraft, std::uint32_t now_s) {
    constexpr std::int64_t kNewestHeadingAge = 29;  // s
    const std::int64_t sample_ns = seconds_to_ns(now_s);
    Derivations derive;
    if (reg.has_true_track_angle()) {
        aircraft.true_track = static_cast<std::uint16_t>(std::lround(reg.get_true_track_angle()));
        aircraft.updated |= mask(aircraft_bit::true_track);
    }
    if (reg.has_tas()) {
        aircraft.tas_history.push(reg.get_tas(), sample_ns);
        aircraft.updated |= mask(aircraft_bit::tas);
        derive.oat = true;
    }
    if (reg.has_ground_speed()) {
        const std::uint16_t speed = reg.get_ground_speed();
        // A speed outside the range is passed over alone; the other fields of the report are still
        // used.
        if (speed >= kLowestStoredGroundSpeed && speed <= kHighestStoredGroundSpeed) {
            aircraft.updated |= mask(aircraft_bit::ground_speed);
            // Compared before the push: afterwards the newest sample would be this speed itself
            // and no change would ever show.
            const auto* newest = aircraft.ground_speed_history.newest();
            if (newest == nullptr || newest->value != speed) {
                aircraft.changed |= mask(aircraft_bit::ground_speed);
            }
            aircraft.ground_speed_history.push(speed, sample_ns);
        }
    }
    if (reg.has_roll()) {
        aircraft.roll_angle = reg.get_roll();
        aircraft.updated |= mask(aircraft_bit::roll_angle);
    }
    // The heading does not come with this register, so its age is checked as well: 29 s is
    // accepted, 30 s is not.
    derive.wind = wind_inputs_known(aircraft) &&
                  age_seconds(aircraft, aircraft_bit::heading, now_s) <= kNewestHeadingAge;
    return derive;
}

// Marks the rate as updated on every report but as changed only when the value differs. A rate of
// 640 reported twice sets `changed` at most the first time.
void apply_vertical_rate(std::int16_t rate, std::int16_t& stored, unsigned bit,
                         sAircraft& aircraft) {
    if (stored != rate) {
        aircraft.changed |= mask(bit);
        stored = rate;
    }
    aircraft.updated |= mask(bit);
}

// Counterpart of apply_track_and_turn: here the heading is new, while TAS and true track must come
// from earlier replies.
Derivations apply_heading_and_speed(const BDS60& reg, sAircraft& aircraft, std::uint32_t now_s) {
    constexpr std::int64_t kNewestAirspeedAge = 14;  // s, for TAS and true track alike
    const std::int64_t sample_ns = seconds_to_ns(now_s);
    Derivations derive;
    if (reg.has_magnetic_heading()) {
        aircraft.heading = std::round(reg.get_magnetic_heading());
        aircraft.updated |= mask(aircraft_bit::heading);
        // Decided only when a heading came in, and after its bit is set, since the heading is one
        // of the required inputs. The vertical rate tested is the one held before this report,
        // because the rates are stored further down.
        derive.wind = wind_inputs_known(aircraft) &&
                      age_seconds(aircraft, aircraft_bit::tas, now_s) <= kNewestAirspeedAge &&
                      age_seconds(aircraft, aircraft_bit::true_track, now_s) <= kNewestAirspeedAge;
    }
    if (reg.has_ias()) {
        aircraft.ias_history.push(reg.get_ias(), sample_ns);
        aircraft.updated |= mask(aircraft_bit::ias);
    }
    if (reg.has_mach()) {
        // Held in thousandths, the scale calculateOAT reckons with: Mach 0.784 is pushed as 784.
        aircraft.mach_history.push(
            static_cast<std::int32_t>(std::floor(double{reg.get_mach()} * 1000.0 + 0.5)),
            sample_ns);
        aircraft.updated |= mask(aircraft_bit::mach);
        derive.oat = true;
    }
    // Once positions come in, ADS-B velocity messages give the vertical rates.
    if (aircraft.had_position == 0) {
        if (reg.has_baro_vertical_rate()) {
            apply_vertical_rate(reg.get_baro_vertical_rate(), aircraft.vertical_rate,
                                aircraft_bit::vertical_rate, aircraft);
        }
        if (reg.has_inertial_vertical_rate()) {
            apply_vertical_rate(reg.get_inertial_vertical_rate(), aircraft.inertial_vertical_rate,
                                aircraft_bit::inertial_vertical_rate, aircraft);
        }
    }
    return derive;
}

}  // namespace

// Lets the guesser find the register, copies its fields into the record and then runs the
// derivations those fields call for. A reply that fits no register, or more than one, leaves the
// record unchanged.
void cModeS::decode_message_guessing_bds(const unsigned char* frame, sAircraft& aircraft) {
    if (!bds_guesser) {
        return;
    }
    // Gives the register decoders the aircraft's data to judge the reply by. The guess is finished
    // before any field is stored, so a reply is never judged by its own values.
    const sAircraftBDSHelper known(aircraft);
    const auto decoded = bds_guesser->guess_BDS(frame, known);
    if (!decoded) {
        return;
    }
    const std::int64_t sample_ns = seconds_to_ns(current_time);
    Derivations derive;
    switch (decoded->get_bds_type()) {
        case BDSType::BDS20:
            // `false` marks a report from outside ADS-B, which weighs 1 against a threshold of 4:
            // a new callsign needs four equal reports in a row. For an aircraft with positions
            // even these do not suffice without one ADS-B report.
            accept_callsign(as<BDS20>(*decoded).get_callsign(), aircraft, false);
            break;
        case BDSType::BDS40:
            apply_selected_intention(as<BDS40>(*decoded), aircraft, sample_ns);
            break;
        case BDSType::BDS44:
            apply_meteorological_report(as<BDS44>(*decoded), aircraft, sample_ns);
            break;
        case BDSType::BDS50:
            derive = apply_track_and_turn(as<BDS50>(*decoded), aircraft, current_time);
            break;
        case BDSType::BDS60:
            derive = apply_heading_and_speed(as<BDS60>(*decoded), aircraft, current_time);
            break;
        default:
            break;  // recognised, but nothing of it goes into the record
    }
    // Runs after the switch because calculateOAT works on the newest history samples, which the
    // update has just pushed.
    if (derive.oat) {
        calculateOAT(aircraft);
    }
    if (derive.wind) {
        calculateWind(aircraft);
    }
}

}  // namespace kivo::libdecode
