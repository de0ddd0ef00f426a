// A busy airborne aircraft record for the legacy payload's tests and benchmarks.
#pragma once

#include <cstdint>

#include <libdecode/aircraft.h>

namespace test_support {

// Where the aircraft is and how high; everything else is the same for every caller.
struct FullRecordAt {
    std::uint32_t address = 0;
    std::uint32_t now = 0;  // seconds of the last frame
    double lat = 0;
    double lon = 0;
    std::int32_t altitude = 0;
    std::int32_t gnss_altitude = 0;
    std::int32_t selected_altitude = 0;  // MCP and FMS alike
};

// Every value the payload can carry known and fresh at `now`, the rings full and agreeing, on a
// frame that brought a position and an altitude: each record takes every branch of the
// conversion.
inline kivo::libdecode::sAircraft full_aircraft_record(const FullRecordAt& at) {
    namespace bit = kivo::libdecode::aircraft_bit;
    using kivo::libdecode::seconds_to_ns;
    kivo::libdecode::sAircraft a;
    a.address = at.address;
    a.last_message_time = {at.now, 250'000};
    a.position_time = {at.now, 250'000};
    a.lat = at.lat;
    a.lon = at.lon;
    a.altitude = at.altitude;
    a.gnss_altitude = at.gnss_altitude;
    a.track = 123.4F;
    a.heading = 120.9F;
    a.roll_angle = -3.5F;
    a.vertical_rate = -640;
    a.callsign = "KLM1023";
    a.nic = 8;
    a.identification_byte = 0x23;
    a.position_df = 17;
    a.wind_direction = 250;
    a.wind_speed = 45;
    a.bds_wind_direction = 248;
    a.bds_wind_speed = 47;
    a.selected_track = 120;
    a.tcas_status = 1;
    a.timestamp_validated = 1;
    const std::int64_t ns = seconds_to_ns(at.now);
    for (int i = 0; i < 9; ++i) {
        a.squawk_history.push(0x1000, ns - seconds_to_ns(9 - i));
    }
    for (int i = 0; i < 5; ++i) {
        const std::int64_t t = ns - seconds_to_ns(5 - i);
        a.ground_speed_history.push(450 + i, t);
        a.ias_history.push(280 + i % 2, t);
        a.tas_history.push(460 + i % 2, t);
        a.mach_history.push(780, t);
        a.sat_history.push(-45, t);
        a.oat_history.push(-44, t);
    }
    a.baro_setting.set_adsb(1013, ns);
    a.mcp_altitude.set_adsb(at.selected_altitude, ns);
    a.fms_altitude.set_commb(at.selected_altitude, ns);
    a.autopilot_modes.set_adsb({0x05, 0x7F}, ns);
    a.selected_heading.set_adsb(121, ns);
    for (const unsigned b : {bit::altitude,
                             bit::position,
                             bit::track,
                             bit::squawk,
                             bit::callsign,
                             bit::vertical_rate,
                             bit::ias,
                             bit::ground_speed,
                             bit::heading,
                             bit::tas,
                             bit::mach,
                             bit::selected_heading,
                             bit::selected_track,
                             bit::autopilot_modes,
                             bit::baro_setting,
                             bit::wind,
                             bit::mcp_altitude,
                             bit::fms_altitude,
                             bit::nic,
                             bit::gnss_altitude,
                             bit::oat,
                             bit::identification,
                             bit::emergency_state,
                             bit::tcas_status,
                             bit::sat,
                             bit::bds_wind,
                             bit::roll_angle}) {
        a.valid |= bit::mask(b);
        a.update_time[b] = at.now;
    }
    a.updated = bit::mask(bit::position) | bit::mask(bit::altitude);
    return a;
}

}  // namespace test_support
