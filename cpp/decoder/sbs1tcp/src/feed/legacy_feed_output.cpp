// Gathers one pass's legacy payloads and hands them to the legacy sender at its end.

#include <sbs1tcp/feed/legacy_feed_output.h>

#include <networking/receiver_ac_sender.h>

namespace kivo::decoder {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

// One of these bits is enough for a decoded frame's aircraft to be fed.
constexpr std::uint64_t kFeedBits = bit::mask(bit::altitude) | bit::mask(bit::position) |
                                    bit::mask(bit::squawk) | bit::mask(bit::callsign);

}  // namespace

// The stored function refers to the clock, which must therefore outlive this object. Reserving the
// expected number of payloads avoids reallocation while a pass is being gathered.
LegacyFeedOutput::LegacyFeedOutput(const DaemonClock& clock, std::size_t payloads_per_pass)
    : m_now([&clock] { return clock.program_ns(); }) {
    m_payloads.reserve(payloads_per_pass);
}

void LegacyFeedOutput::push(const sAircraft& aircraft) {
    network_feed_push_ac(aircraft, *this, feed_flags(), m_now);
}

void LegacyFeedOutput::take(const FrameChange& change) {
    if ((change.aircraft.updated & kFeedBits) != 0 && sender_ready()) {
        push(change.aircraft);
    }
}

// Here a position update is required: an aircraft with just a new squawk is not pushed, although
// take() would push it.
void LegacyFeedOutput::take_uat(const sAircraft& aircraft) {
    if ((aircraft.updated & bit::mask(bit::position)) != 0 && sender_ready()) {
        push(aircraft);
    }
}

// Payload objects are reused across passes, so one handed out again may still hold earlier
// contents. After a pass of three, a pass of two fills elements 0 and 1 and leaves the third
// alone. The reference holds only until the next call, which may grow the vector.
FeedPayload& LegacyFeedOutput::next_payload() {
    if (m_payloads_used == m_payloads.size()) {
        m_payloads.emplace_back();
    }
    return m_payloads[m_payloads_used++];
}

// Only the used front part is handed over. Resetting the count, not clearing the vector, keeps the
// objects for the next pass.
void LegacyFeedOutput::end_pass() {
    if (m_payloads_used > 0) {
        push_pb_payloads(std::span(m_payloads.data(), m_payloads_used));
        m_payloads_used = 0;
    }
}

LegacySenderOutput::LegacySenderOutput(kivo::networking::ReceiverACSender& sender,
                                       const DaemonClock& clock, std::size_t payloads_per_pass)
    : LegacyFeedOutput(clock, payloads_per_pass), m_sender(sender) {}

bool LegacySenderOutput::sender_ready() const {
    return m_sender.is_ready();
}

FeedFlags LegacySenderOutput::feed_flags() const {
    return current_feed_flags();
}

void LegacySenderOutput::push_pb_payloads(std::span<FeedPayload> payloads) {
    m_sender.push_pb_payloads(payloads);
}

// The filter runs before a payload is taken, so a rejected aircraft uses up no slot and no
// half-filled payload is sent.
bool network_feed_push_ac(const sAircraft& aircraft, LegacyFeedOutput& pass, const FeedFlags& flags,
                          const ProgramClockNs& now) {
    if (!feed_filter_passes(aircraft, flags)) {
        return false;
    }
    network_utils_convert_sAircraftToProtoPayload(aircraft, ProtoConversionFlags::ValidFields,
                                                  pass.next_payload(), now);
    return true;
}

}  // namespace kivo::decoder
