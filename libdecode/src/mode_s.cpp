// Decodes one Mode-S frame by format: squawk, altitudes and the decoder's settings.

#include "libdecode/mode_s.h"

#include <cstdlib>

namespace kivo::libdecode {

namespace {
using aircraft_bit::mask;
}  // namespace

// Takes one received frame through decode, which picks the extended squitter or the plain Mode-S
// path; the plain path then chooses altitude, squawk or BDS decoding by downlink format. The
// decoders write into the aircraft and set bits in its updated and changed masks, which decode
// clears beforehand and commits afterwards. The reference position is set, cleared and copied out
// under a mutex.
cModeS::cModeS(const std::shared_ptr<BDSGuesser>& guesser) : bds_guesser(guesser) {}

cModeS::~cModeS() = default;

// Coordinates and flag change under one lock, so getReferencePosition cannot return a half-written
// set.
void cModeS::setReferencePosition(double lat, double lon, double alt) {
    const std::lock_guard lock(m_reference_mutex);
    reference_lat = lat;
    reference_lon = lon;
    reference_alt = alt;
    has_reference = true;
}

// The old coordinates stay in place; has_reference alone tells whether they count.
void cModeS::clearReferencePosition() {
    const std::lock_guard lock(m_reference_mutex);
    has_reference = false;
}

sReferencePosition cModeS::getReferencePosition() const {
    const std::lock_guard lock(m_reference_mutex);
    return {reference_lat, reference_lon, reference_alt, has_reference};
}

void cModeS::setMaxRangeNm(double airborne, double surface) {
    max_range_airborne_nm = airborne;
    max_range_surface_nm = surface;
}

void cModeS::setMinPointsRelativeDecoding(unsigned points) {
    min_points_relative_decoding = points;
}

void cModeS::setDecodingConfig(bool global_only, bool local) {
    global_decoding_only = global_only;
    local_decoding = local;
}

bool cModeS::decode(const ModeSMessage& message, sAircraft& aircraft) {
    // Set before dispatch because decodeMsgModeS and decode_squawk take the frame's time from
    // here.
    current_time = message.receive_time.tv_sec;
    aircraft.updated = 0;
    aircraft.changed = 0;
    const bool accepted = message.is_extended_squitter() ? decodeMsgES(message, aircraft)
                                                         : decodeMsgModeS(message, aircraft);
    // Recomputed for every frame, so a candidate callsign from an earlier one does not linger, and
    // a rejected frame clears it.
    m_new_candidate = accepted && (aircraft.updated & mask(aircraft_bit::candidate_callsign)) != 0;
    if (!accepted) {
        return false;
    }
    if (aircraft.updated != 0) {
        commit_decode_updates(aircraft, message.receive_time);
    }
    return true;
}

bool cModeS::decodeMsgModeS(const ModeSMessage& message, sAircraft& aircraft) {
    const unsigned char* frame = message.frame;
    switch (message.get_df()) {
        case 0:
        case 4:
        case 20: {
            // The 13-bit altitude code fills the low 5 bits of byte 2 and all of byte 3 in these
            // three formats. The result is passed on as untrusted and has to be confirmed by other
            // replies.
            const std::int32_t altitude = decode_altitude(13, frame + 2);
            if (altitude != kInvalidAltitude) {
                set_aircraft_altitudes(aircraft, altitude, false, current_time);
            }
            if (message.get_df() == 20) {
                decode_message_guessing_bds(frame, aircraft);
            }
            break;
        }
        case 21:
            // The identity code of DF21 is not decoded.
            decode_message_guessing_bds(frame, aircraft);
            break;
        case 5:
            decode_squawk(frame, aircraft);
            break;
        // Other formats are accepted without updating anything, so decode returns true and commits
        // nothing.
        default:
            break;
    }
    return true;
}

void cModeS::decode_squawk(const unsigned char* frame, sAircraft& aircraft) {
    // An identity code from an ADS-B status message within the last 300 s wins over a reply.
    constexpr std::int64_t kAdsbSquawkPriorityNs = seconds_to_ns(300);
    const std::int64_t now_ns = seconds_to_ns(current_time);
    // Thirteen bits give at most 8191, the last index of the table. A field of 0x0AAA, for
    // example, has the A and B pulses set and yields 0x7700, one octal digit per nibble.
    const unsigned field = (frame[2] & 0x1Fu) << 8 | frame[3];
    const auto code = static_cast<std::int16_t>(st_squawk_table[field]);
    aircraft.mode_a_code = code;
    aircraft.updated |= mask(aircraft_bit::mode_a_code);

    const auto* newest = aircraft.squawk_history.newest();
    const bool differs = newest == nullptr || newest->value != code;
    // The reply code is already in mode_a_code; just the history is held back. A code equal to the
    // newest entry is passed on even inside the 300 s.
    if (differs && now_ns - aircraft.es_squawk_time < kAdsbSquawkPriorityNs) {
        return;
    }
    update_squawk_history(aircraft, code, now_ns);
}

// A trusted altitude is taken at once. An untrusted one goes into the reply history first and is
// taken when enough recent samples agree.
void cModeS::set_aircraft_altitudes(sAircraft& aircraft, int altitude, bool trusted,
                                    std::int64_t now_s) const {
    constexpr std::int64_t kGroundExpirySeconds = 20;
    // A surface state not renewed for over 20 s is dropped; otherwise it would go on blocking the
    // reply altitudes further down.
    if (aircraft.on_ground && std::int64_t{aircraft.last_message_time.tv_sec} -
                                      aircraft.update_time[aircraft_bit::on_ground] >
                                  kGroundExpirySeconds) {
        aircraft.on_ground = 0;
    }

    // Marks the altitude as updated on every acceptance, but as changed only when the value
    // differs.
    const auto accept = [&aircraft, altitude] {
        if (aircraft.altitude != altitude) {
            aircraft.altitude = altitude;
            aircraft.changed |= mask(aircraft_bit::altitude);
        }
        aircraft.updated |= mask(aircraft_bit::altitude);
    };

    if (trusted) {
        accept();
        derive_gnss_altitude(aircraft, altitude, now_s, aircraft.on_ground ? 120 : 60);
        return;
    }

    // A reply altitude: accepted only when enough recent replies agree, and never while
    // ADS-B positions or the surface state speak for the aircraft.
    constexpr std::int64_t kRecentPositionSeconds = 9;
    constexpr std::size_t kMinPushes = 3;
    constexpr std::int32_t kAgreementFeet = 2000;
    constexpr std::int64_t kAgreementWindowNs = seconds_to_ns(15);
    constexpr int kAgreeingSamples = 3;

    const std::int64_t now_ns = seconds_to_ns(now_s);
    auto& history = aircraft.altitude_reply_history;
    // Pushed before the checks, so the current reply counts as one of the agreeing samples, and
    // the history keeps filling while ADS-B positions take precedence.
    history.push(altitude, now_ns);
    aircraft.updated |= mask(aircraft_bit::altitude_reply);
    if (now_s - aircraft.position_time.tv_sec <= kRecentPositionSeconds || aircraft.on_ground ||
        history.pushes < kMinPushes) {
        return;
    }
    int agreeing = 0;
    // Samples are compared with the new altitude, not with one another. After 10000 and 11500, a
    // reply of 12500 finds two agreeing samples, itself and 11500, and is not accepted.
    for (std::size_t k = 0; k < history.filled(); ++k) {
        const auto& sample = history.nth_newest(k);
        if (std::abs(std::int64_t{sample.value} - altitude) <= kAgreementFeet &&
            now_ns - sample.time <= kAgreementWindowNs) {
            ++agreeing;
        }
    }
    if (agreeing >= kAgreeingSamples) {
        accept();
        derive_gnss_altitude(aircraft, altitude, now_s, 60);
    }
}

void cModeS::derive_gnss_altitude(sAircraft& aircraft, std::int32_t altitude, std::int64_t now_s,
                                  std::int64_t window) const {
    // The difference must be valid and no older than the window, since a stale one would give a
    // wrong height.
    if (!(aircraft.valid & mask(aircraft_bit::gnss_baro_difference)) ||
        now_s - aircraft.update_time[aircraft_bit::gnss_baro_difference] > window) {
        return;
    }
    // An altitude of 30000 with a difference of 400 gives 30400. A negative sum is discarded and
    // the previous GNSS altitude stays.
    const std::int32_t gnss = altitude + aircraft.gnss_baro_difference;
    if (gnss >= 0) {
        aircraft.gnss_altitude = gnss;
        aircraft.updated |= mask(aircraft_bit::gnss_altitude);
    }
}

}  // namespace kivo::libdecode
