// Which CPR decoding each position frame gets, whether its fix is believable, and when it
// becomes the aircraft's position.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "libdecode/distance.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

// Airborne tracking; limits in degrees of latitude, and of longitude on the equator.
constexpr std::int64_t kPairWindowSeconds = 10;
constexpr double kJumpLimitDegrees = 1.0;
// Largest step between successive fixes that still counts as agreement; the jump limit above is
// measured against the published position instead.
constexpr double kConsistencyDegrees = 0.4;
constexpr std::uint32_t kFixesToPublish = 3;
// Surface tracking.
constexpr std::int64_t kSurfacePairWindowSeconds = 30;
// Counts stored frames, so the frame being decoded is not included.
constexpr std::uint32_t kSingleFormatFrames = 21;
constexpr double kSurfaceJumpOnGroundNm = 0.25;
constexpr double kSurfaceJumpNm = 2.0;
constexpr std::int32_t kLastPositionMaxAltitudeFeet = 1000;
constexpr double kLastPositionMaxDistanceNm = 2.0;
constexpr double kAirportRadiusNm = 2.5;
constexpr std::uint32_t kSurfaceFixesToEstablish = 5;

// The decoders test for kEstablished, which permits local decoding against the aircraft's own
// position. A rejected fix usually sets the track back to kCollecting.
enum TrackState : std::uint32_t { kNoPosition = 0, kCollecting = 1, kEstablished = 2 };
// The two CPR formats are 0 and 1, so 2 marks a track that has not stored a frame yet.
constexpr std::uint8_t kNoFormat = 2;

// Keeps the frame as partner for the next one and overwrites the previous partner, so a global
// decode has to use the old values first. The frame counts only grow here.
void store_frame(sCPRTrack& track, int lat, int lon, CPR::Type type, std::int64_t now_s) {
    track.last_format = static_cast<std::uint8_t>(type);
    track.last_time = static_cast<std::uint32_t>(now_s);
    track.last_lat = static_cast<std::uint32_t>(lat);
    track.last_lon = static_cast<std::uint32_t>(lon);
    ++track.frames[static_cast<std::size_t>(type)];
}

bool has_other_format(const sCPRTrack& track, CPR::Type type) {
    return track.last_format != kNoFormat && track.last_format != static_cast<std::uint8_t>(type);
}

double distance_nm(double lat1, double lon1, double lat2, double lon2) {
    return util_calculate_distance(lat1, lat2, lon2 - lon1);
}

// Degrees of longitude shrink towards the poles: a difference is scaled to the equator along the
// wider of the two positions' parallels, so a limit means the same distance at every latitude.
// The cosine is clamped for latitudes a hair past 90; as it never exceeds 1, a difference already
// within a limit needs none.
double equatorial_degrees(double longitude_degrees, double lat_a, double lat_b) {
    constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
    const double nearer_equator = std::min(std::fabs(lat_a), std::fabs(lat_b));
    return longitude_degrees * std::max(0.0, std::cos(nearer_equator * kRadiansPerDegree));
}

// Scaling can only shrink a difference, so the plain test comes first and saves the cosine. At
// latitude 60, 1.5 degrees of longitude scale to 0.75 and stay below a limit of 1.
bool longitudes_at_least(coordinates_t<double> a, coordinates_t<double> b, double limit) {
    const double degrees = std::fabs(longitude_difference(a.lon, b.lon));
    return degrees >= limit && equatorial_degrees(degrees, a.lat, b.lat) >= limit;
}

// Counterpart with the test reversed: a plain difference within the limit needs no scaling. At
// latitude 60, 0.7 degrees scale to 0.35 and lie within 0.4.
bool longitudes_within(coordinates_t<double> a, coordinates_t<double> b, double limit) {
    const double degrees = std::fabs(longitude_difference(a.lon, b.lon));
    return degrees <= limit || equatorial_degrees(degrees, a.lat, b.lat) <= limit;
}

}  // namespace

// Runs a frame through decoding, a jump check, a range check and an agreement check before a
// position is published. True means that the fix passed the jump and range checks, not that it was
// published: the first agreeing fixes and a stray one also return true.
bool cModeS::decodeAirbornePosition(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                                    std::int64_t now_s) {
    sCPRTrack& track = aircraft.airborne_cpr;
    const bool has_position = aircraft.valid & mask(aircraft_bit::position);
    const bool recent_frame = track.last_time > 0 &&
                              now_s - track.last_time <= kPairWindowSeconds &&
                              track.last_format != kNoFormat;
    if (!recent_frame) {
        // An aircraft just leaving the ground has no recent airborne frame, but its established
        // surface position, at most 10 s old, can stand in for the start of a track.
        const bool taking_off = has_position && aircraft.on_ground &&
                                aircraft.surface_cpr.state == kEstablished &&
                                aircraft.update_time[aircraft_bit::position] >= now_s - 10;
        if (!taking_off) {
            store_frame(track, lat, lon, type, now_s);
            // After a gap the run of agreeing fixes starts over, and this frame just waits for a
            // partner.
            aircraft.consistent_fixes = 0;
            track.state = kCollecting;
            return false;
        }
        track.state = kEstablished;
        // Seeding the candidate with the surface position lets the first airborne fix agree and
        // continue the count built up on the ground.
        track.candidate_lat = aircraft.lat;
        track.candidate_lon = aircraft.lon;
    }

    std::optional<CPRResult> result;
    // The choices go by preference: one frame against the aircraft's own position, then a pair of
    // opposite formats, then one frame against the receiver's reference if local decoding is
    // allowed.
    if (track.state == kEstablished && !global_decoding_only &&
        aircraft.consistent_fixes >= min_points_relative_decoding) {
        result = CPRDecoder::decodeLocallyUnambiguousCPR(
            lat, lon, type, {aircraft.lat, aircraft.lon}, CPRDecoder::PositionType::Airborne);
    } else if (has_other_format(track, type)) {
        result = CPRDecoder::decodeGloballyUnambiguousCPR(
            static_cast<int>(track.last_lat), static_cast<int>(track.last_lon),
            static_cast<CPR::Type>(track.last_format), lat, lon, type, std::nullopt);
    } else if (local_decoding && has_reference) {
        result = CPRDecoder::decodeLocallyUnambiguousCPR(
            lat, lon, type, {reference_lat, reference_lon}, CPRDecoder::PositionType::Airborne);
    } else {
        store_frame(track, lat, lon, type, now_s);
        return false;
    }

    // Has to follow the decoding, or the new frame would replace the partner that the global
    // decode needs. It precedes the checks, so a frame whose fix is rejected can still serve as a
    // partner.
    store_frame(track, lat, lon, type, now_s);
    if (!result->ok) {
        track.state = kCollecting;
        aircraft.consistent_fixes = 0;
        return false;
    }
    const coordinates_t<double> fix = result->position;
    const coordinates_t<double> position{aircraft.lat, aircraft.lon};
    // A jump of a full degree or more is refused. Leaving kEstablished stops the next frame from
    // being decoded against a position that may itself be the wrong one.
    if (has_position && (std::fabs(fix.lat - position.lat) >= kJumpLimitDegrees ||
                         longitudes_at_least(fix, position, kJumpLimitDegrees))) {
        track.state = kCollecting;
        return false;
    }
    if (has_reference &&
        distance_nm(reference_lat, reference_lon, fix.lat, fix.lon) >= max_range_airborne_nm) {
        track.state = kCollecting;
        return false;
    }
    const coordinates_t<double> candidate{track.candidate_lat, track.candidate_lon};
    // The candidate is the latest agreeing fix, not the first, so it moves along with the aircraft
    // and a long flight does not drift out of the limit.
    const bool agrees = std::fabs(fix.lat - candidate.lat) <= kConsistencyDegrees &&
                        longitudes_within(fix, candidate, kConsistencyDegrees);
    if (!agrees) {
        // One stray fix breaks the run; the next one starts a new candidate.
        if (aircraft.consistent_fixes != 0) {
            // The old candidate is kept, so a next fix that agrees with it resumes the run at 1. A
            // second disagreeing fix in a row takes the other branch and replaces it.
            aircraft.consistent_fixes = 0;
        } else {
            track.candidate_lat = fix.lat;
            track.candidate_lon = fix.lon;
            aircraft.consistent_fixes = 1;
        }
        return true;
    }
    track.candidate_lat = fix.lat;
    track.candidate_lon = fix.lon;
    ++aircraft.consistent_fixes;
    // The fix that sets a new candidate counts as 1, so two more agreeing fixes reach 3 and
    // publish. Later agreeing fixes publish straight away.
    if (aircraft.consistent_fixes < kFixesToPublish) {
        return true;
    }
    track.state = kEstablished;
    publish_airborne_position(aircraft, fix);
    return true;
}

// The coordinates are written before updateLastPos, which copies them from the aircraft into the
// last-position map.
void cModeS::publish_airborne_position(sAircraft& aircraft, coordinates_t<double> fix) {
    aircraft.lat = fix.lat;
    aircraft.lon = fix.lon;
    aircraft.on_ground = 0;
    aircraft.updated |= mask(aircraft_bit::position) | mask(aircraft_bit::on_ground);
    aircraft.changed |= mask(aircraft_bit::position);
    if (lpmap_enabled) {
        updateLastPos(aircraft);
    }
}

bool cModeS::decodeSurfacePosition(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                                   std::int64_t now_s, bool trusted_type) {
    // Surface CPR positions repeat every 90 degrees, so a reference is needed to choose among the
    // possible solutions.
    if (!has_reference) {
        return false;
    }
    return track_surface_position(aircraft, lat, lon, type, now_s, trusted_type);
}

// Decodes from a recent pair or, failing that, from a single frame, then checks jump, last known
// position, range and airport before publishing. Unlike the airborne path, it publishes the first
// fix that passes and returns true just for published fixes.
bool cModeS::track_surface_position(sAircraft& aircraft, int lat, int lon, CPR::Type type,
                                    std::int64_t now_s, bool trusted_type) {
    sCPRTrack& track = aircraft.surface_cpr;
    const bool has_position = aircraft.valid & mask(aircraft_bit::position);
    // The aircraft's own position is the closer reference; the receiver's serves until one is
    // known.
    const coordinates_t<double> reference =
        has_position ? coordinates_t<double>{aircraft.lat, aircraft.lon}
                     : coordinates_t<double>{reference_lat, reference_lon};

    if (track.last_format == kNoFormat) {
        store_frame(track, lat, lon, type, now_s);
        return false;
    }
    CPRResult result;
    if (has_other_format(track, type) && now_s - track.last_time <= kSurfacePairWindowSeconds) {
        result = CPRDecoder::decodeGloballyUnambiguousCPR(
            static_cast<int>(track.last_lat), static_cast<int>(track.last_lon),
            static_cast<CPR::Type>(track.last_format), lat, lon, type, reference);
    } else {
        // A transponder that sends one format only is decoded locally once it has sent enough.
        const bool single_format = track.frames[0] == 0 || track.frames[1] == 0;
        // This frame is not yet stored, so with counts starting from 0 the 22nd frame of one
        // format is the first decoded this way. An established track skips the condition.
        const bool enough_frames = track.frames[0] + track.frames[1] >= kSingleFormatFrames;
        if (track.state != kEstablished && !(single_format && enough_frames)) {
            store_frame(track, lat, lon, type, now_s);
            return false;
        }
        result = CPRDecoder::decodeLocallyUnambiguousCPR(lat, lon, type, reference,
                                                         CPRDecoder::PositionType::Surface);
    }

    store_frame(track, lat, lon, type, now_s);
    if (!result.ok) {
        return false;
    }
    const coordinates_t<double> fix = result.position;
    if (has_position) {
        // An aircraft on the ground moves little between frames, so its limit is tighter: 0.25 nm
        // instead of 2 nm.
        const double jump_limit = aircraft.on_ground ? kSurfaceJumpOnGroundNm : kSurfaceJumpNm;
        if (distance_nm(aircraft.lat, aircraft.lon, fix.lat, fix.lon) > jump_limit) {
            track.state = kCollecting;
            return false;
        }
    } else if (!trusted_type) {
        // A low-accuracy message starts a track only where the aircraft was last seen parked.
        const auto last = findLastPos(aircraft);
        // Without an entry, or with one above 1000 ft, nothing shows that the aircraft was on the
        // ground nearby, so the fix is dropped and the track state stays as it was.
        if (!last || last->altitude > kLastPositionMaxAltitudeFeet) {
            return false;
        }
        if (distance_nm(last->lat, last->lon, fix.lat, fix.lon) > kLastPositionMaxDistanceNm) {
            track.state = kCollecting;
            return false;
        }
    }
    // Range is measured from the receiver's reference even when the fix was decoded against the
    // aircraft's own position.
    if (distance_nm(reference_lat, reference_lon, fix.lat, fix.lon) >= max_range_surface_nm) {
        track.state = kCollecting;
        aircraft.consistent_fixes = 0;
        return false;
    }
    // Applies to the first fix of a run and only once airport data is committed; later fixes rely
    // on the jump check. The negated comparison also rejects a NaN distance, which a plain >=
    // would let through.
    if (aircraft.consistent_fixes == 0 && airports_committed.load(std::memory_order_acquire) &&
        !(getClosestAptDistanceNm(fix.lat, fix.lon) < kAirportRadiusNm)) {
        track.state = kCollecting;
        aircraft.consistent_fixes = 0;
        return false;
    }
    publish_surface_position(aircraft, fix);
    return true;
}

void cModeS::publish_surface_position(sAircraft& aircraft, coordinates_t<double> fix) {
    aircraft.updated |= mask(aircraft_bit::altitude) | mask(aircraft_bit::position) |
                        mask(aircraft_bit::vertical_rate) | mask(aircraft_bit::on_ground);
    // Set on the change to ground only, so on_ground_since keeps the start of the stay rather than
    // the time of the latest fix.
    if (!aircraft.on_ground) {
        aircraft.on_ground_since = steady_ns();
        aircraft.on_ground = 1;
    }
    aircraft.lat = fix.lat;
    aircraft.lon = fix.lon;
    // Counted from 0, the sixth published fix establishes the track; from then on single frames
    // can be decoded locally.
    if (++aircraft.consistent_fixes > kSurfaceFixesToEstablish) {
        aircraft.surface_cpr.state = kEstablished;
    }
    aircraft.changed |= mask(aircraft_bit::position);
    if (aircraft.vertical_rate != 0) {
        aircraft.vertical_rate = 0;
        aircraft.changed |= mask(aircraft_bit::vertical_rate);
    }
    // The altitude is zeroed before updateLastPos copies it, so the stored entry passes the 1000
    // ft test that track_surface_position applies to low-accuracy messages.
    if (aircraft.altitude != 0) {
        aircraft.altitude = 0;
        aircraft.changed |= mask(aircraft_bit::altitude);
    }
    if (lpmap_enabled) {
        updateLastPos(aircraft);
    }
}

// Decodes one message against a given position without reading or changing any track. It returns
// nothing when either the altitude or the position cannot be decoded.
std::optional<std::tuple<double, double, int>> cModeS::decode_airborne_position_with_ref(
    const ModeSMessage& message, const std::tuple<double, double, int>& reference,
    int altitude_offset) const {
    const unsigned char* me = message.frame + 4;
    const std::int32_t altitude = decode_altitude(12, me + 1);
    if (altitude == kInvalidAltitude) {
        return std::nullopt;
    }
    const BitReader reader(me);
    // Format bit, then latitude in bits 22 to 38 and longitude in bits 39 to 55, 17 bits each with
    // both ends counted.
    const auto type = static_cast<CPR::Type>(reader.get_bit(21));
    const auto lat = static_cast<int>(reader.get_value(22, 38));
    const auto lon = static_cast<int>(reader.get_value(39, 55));
    const CPRResult result = CPRDecoder::decodeLocallyUnambiguousCPR(
        lat, lon, type, {std::get<0>(reference), std::get<1>(reference)},
        CPRDecoder::PositionType::Airborne);
    if (!result.ok) {
        return std::nullopt;
    }
    // Barometric types (below 19) are corrected; GNSS heights stand as decoded.
    constexpr unsigned char kFirstNonBarometricByte = 152;  // type code 19
    // The type code is the top 5 bits of the byte, so type 18 reaches at most 18 * 8 + 7 = 151 and
    // still gets the offset.
    const int corrected = me[0] < kFirstNonBarometricByte ? altitude + altitude_offset : altitude;
    return std::tuple{result.position.lat, result.position.lon, corrected};
}

}  // namespace kivo::libdecode
