// The AC message of the legacy feed payload: what the service shows of an aircraft.

#include "sbs1tcp/feed/feed_payload.h"

#include <sys/time.h>

#include "feed/feed_freshness.h"
#include "timekeeping/system_time_keeper.h"

namespace kivo::decoder {

std::int64_t program_clock_ns() {
    timeval now{};
    timekeeping::SystemTimeKeeper::getInstance().getTimeOfDay(now);
    // The seconds are widened before multiplying, because a 32-bit product would overflow.
    return static_cast<std::int64_t>(now.tv_sec) * feed::kNsPerSecond +
           static_cast<std::int64_t>(now.tv_usec) * 1000;
}

}  // namespace kivo::decoder

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::decoder::feed::RecordTime;
using kivo::decoder::feed::ring_unanimous;
using kivo::decoder::feed::ring_vote;
using kivo::decoder::feed::truncated_unsigned;
using kivo::decoder::feed::VoteRule;

// Bits of the AC's flags.
constexpr std::uint32_t kOnGround = 1U << 0;
constexpr std::uint32_t kNoPosition = 1U << 1;
constexpr std::uint32_t kGpsValidatedTime = 1U << 2;

// How long each value stays fresh, in seconds since its mask bit was last updated.
constexpr std::int64_t kCallsignSeconds = 600;
constexpr std::int64_t kTrackSeconds = 30;
constexpr std::int64_t kGroundSpeedSeconds = 240;
constexpr std::int64_t kVerticalRateSeconds = 30;
constexpr std::int64_t kAltitudeSeconds = 30;

constexpr VoteRule kGroundSpeedVote{30, 15};  // knots, seconds
constexpr std::int64_t kSquawkWindowSeconds = 120;

}  // namespace

// Convenience overload: fills a new payload through the overload below and returns it.
kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD network_utils_convert_sAircraftToProtoPayload(
    const kivo::libdecode::sAircraft& aircraft, ProtoConversionFlags flags,
    const kivo::decoder::ProgramClockNs& now) {
    kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD payload;
    network_utils_convert_sAircraftToProtoPayload(aircraft, flags, payload, now);
    return payload;
}

// Builds the AC part here and leaves the EMS part to fill_EMS_from_sAircraft. Ages in the AC part
// are measured against the aircraft's last message, not the clock, so `now` is only passed on.
void network_utils_convert_sAircraftToProtoPayload(
    const kivo::libdecode::sAircraft& aircraft, ProtoConversionFlags flags,
    kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD& payload,
    const kivo::decoder::ProgramClockNs& now) {
    // A payload may be reused, and fields skipped below must not keep the previous aircraft's
    // values.
    payload.Clear();
    kivo::proto::AC& ac = *payload.mutable_ac();
    const RecordTime time(aircraft);
    // ValidFields offers everything known; any other flag value offers only what the latest update
    // changed.
    const std::uint64_t fields =
        flags == ProtoConversionFlags::ValidFields ? aircraft.valid : aircraft.updated;
    const auto has = [fields](unsigned b) { return (fields & bit::mask(b)) != 0; };
    const auto just_updated = [&aircraft](unsigned b) {
        return (aircraft.updated & bit::mask(b)) != 0;
    };

    ac.set_icao24address(aircraft.address);

    // A position goes out only with the frame that brought it; the service does not want a
    // known but old position repeated.
    std::uint32_t ac_flags = kNoPosition;
    if (has(bit::position) && just_updated(bit::position)) {
        ac.set_latitude(static_cast<float>(aircraft.lat));
        ac.set_longitude(static_cast<float>(aircraft.lon));
        // This plain assignment drops kNoPosition, so it must run before the other flags are OR-ed
        // in.
        ac_flags = 0;
    }
    if (aircraft.timestamp_validated != 0 && aircraft.timestamp_gps != 0) {
        ac_flags |= kGpsValidatedTime;
    }
    if (has(bit::callsign) && time.within(bit::callsign, kCallsignSeconds)) {
        ac.set_callsign(aircraft.callsign);
    }
    if (aircraft.on_ground != 0) {
        ac_flags |= kOnGround;
    }
    if (has(bit::track) && time.within(bit::track, kTrackSeconds)) {
        ac.set_track(truncated_unsigned(aircraft.track));
    }
    // Two limits apply: the field's last update may be 240 s old, but the vote needs three samples
    // from the last 15 s within 30 knots of the newest. Samples 450, 445, 440 and 300, newest
    // first, send 450; 450, 410 and 405 send nothing.
    if (has(bit::ground_speed) && time.within(bit::ground_speed, kGroundSpeedSeconds)) {
        if (const auto speed =
                ring_vote(aircraft.ground_speed_history, kGroundSpeedVote, time.ns())) {
            ac.set_ground_speed(static_cast<std::uint16_t>(*speed));
        }
    }
    // No age test is needed here, since ring_unanimous rejects the code if any sample is older
    // than 120 s. After a code change nothing is sent until the new code fills the ring.
    if (has(bit::squawk)) {
        if (const auto code =
                ring_unanimous(aircraft.squawk_history, kSquawkWindowSeconds, time.ns())) {
            ac.set_squawk(static_cast<std::uint16_t>(*code));
        }
    }
    if (has(bit::vertical_rate) && time.within(bit::vertical_rate, kVerticalRateSeconds)) {
        ac.set_vertical_speed(aircraft.vertical_rate);
    }
    // Altitude is left out whenever on_ground is nonzero, however fresh it is.
    if (aircraft.on_ground == 0 && has(bit::altitude) &&
        time.within(bit::altitude, kAltitudeSeconds)) {
        ac.set_altitude(aircraft.altitude);
    }
    // Tests the updated bits whatever the flags say, so a new position carries the stored nic even
    // if that did not change.
    if (just_updated(bit::position) || just_updated(bit::nic)) {
        ac.set_nic(aircraft.nic);
    }
    ac.set_flags(ac_flags);
    // The time of the aircraft's last message, not of this conversion.
    ac.set_timestamp_msec(time.msec());

    // The EMS part picks its fields from the valid bits and its own age rules, so `flags` has no
    // effect on it.
    kivo::proto::fill_EMS_from_sAircraft(aircraft, *payload.mutable_ems(), now);
}
