// Bookkeeping that ends each decode of an aircraft record: masks, times, squawk history.

#include "libdecode/aircraft.h"

#include <bit>

namespace kivo::libdecode {

void commit_decode_updates(sAircraft& aircraft, const sTimeval& receive_time) {
    aircraft.valid |= aircraft.updated;
    aircraft.updated &= ~aircraft_bit::mask(aircraft_bit::candidate_callsign);
    const std::uint32_t seconds = receive_time.tv_sec;
    for (std::uint64_t bits = aircraft.updated; bits != 0; bits &= bits - 1) {
        aircraft.update_time[static_cast<unsigned>(std::countr_zero(bits))] = seconds;
    }
    aircraft.last_message_time = receive_time;
    if (aircraft.updated & aircraft_bit::mask(aircraft_bit::position)) {
        aircraft.position_time = receive_time;
        aircraft.had_position = 1;
    }
}

void update_squawk_history(sAircraft& aircraft, std::int16_t code, std::int64_t now_ns) {
    constexpr std::int64_t kRepeatWindowNs = seconds_to_ns(10);
    auto* newest = aircraft.squawk_history.newest();
    if (newest == nullptr || newest->value != code) {
        // An emptied ring keeps its old slot contents; they are not a previous code.
        aircraft.changed |= aircraft_bit::mask(aircraft_bit::squawk);
        aircraft.squawk_history.push(code, now_ns);
    } else if (now_ns - newest->time >= kRepeatWindowNs) {
        aircraft.squawk_history.push(code, now_ns);
    } else {
        ++newest->count;
    }
    aircraft.updated |= aircraft_bit::mask(aircraft_bit::squawk);
}

}  // namespace kivo::libdecode
