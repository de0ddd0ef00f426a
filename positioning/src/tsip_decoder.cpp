// Unframes TSIP packets and decodes the reports kept in the GPS state.

#include <bit>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "positioning/positioning_tsip_decoder.h"

namespace kivo::positioning {

namespace {

// Turns a byte stream into packets and packets into GPS state. process_buffer feeds each ring byte
// to process_byte, which finds the packet limits, removes doubled DLE bytes and passes the body to
// process_tsip, which picks a handler by id. Handlers check the length first, then write the
// shared state under m_lock. The time counts as valid only when the timing, position and 8F4A
// reports together allow it, so is_time_valid depends on several packets.
constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;
constexpr auto kPositionHold = std::chrono::seconds(5);
constexpr std::size_t kMaxSignalEntries = 8;
// One byte for the satellite number and four for its level as a float.
constexpr std::size_t kSignalEntrySize = 5;

// Shortest packet (id byte included) each handler reads in full.
constexpr std::size_t kMin47 = 2;
constexpr std::size_t kMin6D = 2;
// The furthest read is the two-byte year at offset 16, which ends at byte 17.
constexpr std::size_t kMin8FAB = 18;
// The furthest read is the eight-byte altitude at offset 53, which ends at byte 60.
constexpr std::size_t kMin8FAC = 61;
constexpr std::size_t kMin8F4A = 3;
constexpr std::size_t kMin1C83 = 14;

// Minor alarm bits of the supplemental timing packet.
constexpr std::uint16_t kAlarmAntennaOpen = 1u << 1;
constexpr std::uint16_t kAlarmAntennaShorted = 1u << 2;
constexpr std::uint16_t kAlarmPositionQuestionable = 1u << 9;

// Timing flags of the primary timing packet.
constexpr std::uint8_t kFlagUtc = 1u << 0;
constexpr std::uint8_t kFlagTimeNotSet = 1u << 2;
constexpr std::uint8_t kFlagTimeFromUser = 1u << 4;

// The be helpers don't check bounds, so the caller's minimum length has to cover the last byte
// read. Bytes 07 E8 give 2024.
std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

// Each byte is widened to 32 unsigned bits first; as a plain int, a first byte of 0x80 or more
// would be shifted into the sign bit.
std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
           (std::uint32_t{p[at + 2]} << 8) | std::uint32_t{p[at + 3]};
}

std::uint64_t be64(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint64_t{be32(p, at)} << 32) | be32(p, at + 4);
}

// TSIP sends IEEE 754 values big-endian.
float byte_order_swap_float(std::span<const std::uint8_t> p, std::size_t at) {
    // The bits are reinterpreted, not converted: 42 28 00 00 becomes 42.0.
    return std::bit_cast<float>(be32(p, at));
}

double byte_order_swap_double(std::span<const std::uint8_t> p, std::size_t at) {
    return std::bit_cast<double>(be64(p, at));
}

const char* decoding_status_text(std::uint8_t status) {
    switch (status) {
        case 0:
            return "doing fixes";
        case 1:
            return "don't have GPS time";
        case 3:
            return "PDOP is too high";
        case 8:
            return "no usable satellites";
        case 9:
            return "only 1 usable satellite";
        case 10:
            return "only 2 usable satellites";
        case 11:
            return "only 3 usable satellites";
        case 12:
            return "the chosen satellite is unusable";
        default:
            return "unknown";
    }
}

}  // namespace

PositioningTsipDecoder::PositioningTsipDecoder() = default;

// Status 2 means the last timing packet had the UTC flag. The timing flags are tested again here
// because m_time_usable is only refreshed by 8F4A, and a later timing packet may have changed
// them.
bool PositioningTsipDecoder::is_time_valid() const {
    std::shared_lock guard(m_lock);
    return m_position_valid && m_time_usable && m_time_status == 2 && !m_no_timing_packet &&
           !m_time_from_user && !m_time_not_set;
}

// Empties the ring. A packet cut off at its end is kept in the framing members and goes on with
// the next call.
void PositioningTsipDecoder::process_buffer() {
    unsigned char byte = 0;
    while (pop_byte(byte)) {
        process_byte(byte);
    }
}

// Bytes 10 6D 50 10 03 go through states 1, 2 and 3. The packet then holds 6D 50 10, and the
// closing ETX hands on 6D 50 without the stored DLE.
void PositioningTsipDecoder::process_byte(unsigned char byte) {
    switch (m_frame_state) {
        case 0:  // seek the end of a packet
            if (byte == kEtx && m_previous_byte == kDle) {
                m_frame_state = 1;
            }
            break;
        case 1:  // expect DLE
            // Anything but a DLE here means the framing is lost, so state 0 looks for the next DLE
            // ETX pair.
            m_frame_state = byte == kDle ? 2 : 0;
            break;
        case 2:  // expect the packet id
            // Neither framing byte can be a packet id.
            if (byte == kDle || byte == kEtx) {
                m_frame_state = 0;
            } else {
                m_packet[0] = byte;
                m_packet_length = 1;
                m_frame_state = 3;
            }
            break;
        default:  // in a packet
            if (byte == kEtx && m_previous_byte == kDle) {
                // The closing DLE was stored with the data.
                process_tsip(std::span<const std::uint8_t>(m_packet.data(), m_packet_length - 1));
                m_frame_state = 1;
            } else if (byte == kDle && m_previous_byte == kDle) {
                // The second of a doubled DLE: one was stored already.
                m_previous_byte = 0;
                return;
            } else {
                m_packet[m_packet_length++] = byte;
                // Tested after each stored byte, so the index stays inside the buffer. An overlong
                // packet is dropped undecoded.
                if (m_packet_length >= kPacketBufferSize) {
                    m_frame_state = 0;
                }
            }
            break;
    }
    m_previous_byte = byte;
}

void PositioningTsipDecoder::process_tsip(std::span<const std::uint8_t> packet) {
    if (packet.empty()) {
        return;
    }
    switch (packet[0]) {
        case 0x47:
            process_msg47(packet);
            break;
        case 0x6D:
            process_msg6D(packet);
            break;
        case 0x8F:
            // The second byte selects the report, so it has to exist before it is read.
            if (packet.size() < 2) {
                return;
            }
            switch (packet[1]) {
                case 0xAB:
                    process_msg8FAB(packet);
                    break;
                case 0xAC:
                    process_msg8FAC(packet);
                    break;
                case 0x4A:
                    process_msg8F4A(packet);
                    break;
                default:  // 0xA2 among others: nothing used
                    break;
            }
            break;
        case 0x1C:
            if (packet.size() >= 2 && packet[1] == 0x83) {
                process_msg1C83(packet);
            }
            break;
        default:  // 0x46 receiver health among others: nothing used
            break;
    }
}

void PositioningTsipDecoder::process_msg47(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin47) {
        return;
    }
    const std::size_t announced = std::min<std::size_t>(packet[1], kMaxSignalEntries);
    // Only whole entries count. A 12-byte packet has room for (12 - 2) / 5 = 2 entries, even if it
    // announces 6.
    const std::size_t present = (packet.size() - 2) / kSignalEntrySize;
    const auto at = now();
    std::unique_lock guard(m_lock);
    for (std::size_t i = 0; i < std::min(announced, present); ++i) {
        const std::size_t offset = 2 + i * kSignalEntrySize;
        // The low six bits give the map key, from 0 to 63. A repeated number replaces the older
        // level and its time.
        const std::uint8_t number = packet[offset] & 0x3F;
        m_satellite_map[number] = SignalNoiseRatio{byte_order_swap_float(packet, offset + 1), at};
    }
}

void PositioningTsipDecoder::process_msg6D(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin6D) {
        return;
    }
    std::unique_lock guard(m_lock);
    // The count is in the upper four bits: 0x50 means 5 satellites.
    m_satellites_used = packet[1] >> 4;
}

void PositioningTsipDecoder::process_msg8FAB(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin8FAB) {
        return;
    }
    const std::uint8_t flags = packet[10];
    tm decoded{};
    {
        std::unique_lock guard(m_lock);
        m_time_from_user = (flags & kFlagTimeFromUser) != 0;
        m_time_not_set = (flags & kFlagTimeNotSet) != 0;
        m_no_timing_packet = false;
        m_time.tm_sec = packet[11];
        m_time.tm_min = packet[12];
        m_time.tm_hour = packet[13];
        m_time.tm_mday = packet[14];
        // tm counts months from 0 and years from 1900, so June 2024 is stored as 5 and 124.
        m_time.tm_mon = packet[15] - 1;
        m_time.tm_year = be16(packet, 16) - 1900;
        m_time.tm_yday = 0;
        m_time.tm_isdst = 0;
        m_time_status = (flags & kFlagUtc) != 0 ? 2 : 1;
        // Copied so that listeners run after m_lock is released. A listener calling a getter would
        // otherwise lock the same mutex again on the same thread.
        decoded = m_time;
    }
    notify_time_listeners(decoded);
}

void PositioningTsipDecoder::process_msg8FAC(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin8FAC) {
        return;
    }
    const std::uint16_t alarms = be16(packet, 11);
    const std::uint8_t status = packet[13];
    const bool antenna_open = (alarms & kAlarmAntennaOpen) != 0;
    const bool antenna_short = (alarms & kAlarmAntennaShorted) != 0;
    const bool antenna_alarm = antenna_open || antenna_short;
    const bool questionable = (alarms & kAlarmPositionQuestionable) != 0;
    // The packet holds radians: pi / 4 becomes 45 degrees. The conversion comes before the
    // plausibility test, which expects degrees.
    const double latitude = byte_order_swap_double(packet, 37) * 180.0 / std::numbers::pi;
    const double longitude = byte_order_swap_double(packet, 45) * 180.0 / std::numbers::pi;
    const double altitude = byte_order_swap_double(packet, 53);
    // A fix with numbers no receiver can mean is as good as a questionable one.
    const bool plausible = plausible_position(latitude, longitude, altitude);
    const auto at = now();

    std::unique_lock guard(m_lock);
    // Only a report free of all these faults stores a position and restarts the hold time.
    if (status == 0 && !questionable && !antenna_alarm && plausible) {
        m_latitude = latitude;
        m_longitude = longitude;
        m_altitude = altitude;
        m_position_valid = true;
        m_last_good_position = at;
    } else if (status != 0 || questionable || !plausible) {
        // A short loss of the fix keeps the last good position.
        if (at - m_last_good_position > kPositionHold || antenna_alarm) {
            m_position_valid = false;
        }
    } else {
        // Reached when the antenna alarm is the only fault; no hold applies.
        m_position_valid = false;
    }
    m_decoding_status = decoding_status_text(status);
    m_antenna_present = !antenna_open;
    m_antenna_shorted = antenna_short;
}

void PositioningTsipDecoder::process_msg8F4A(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin8F4A) {
        return;
    }
    std::unique_lock guard(m_lock);
    // Uses the flags of the latest timing packet, so an 8F4A report that comes while
    // m_no_timing_packet is set leaves the time unusable until the next 8F4A.
    m_time_usable = packet[2] == 1 && !m_no_timing_packet && !m_time_from_user;
}

void PositioningTsipDecoder::process_msg1C83(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin1C83) {
        return;
    }
    // The announced length is cut to the bytes present: a 20-byte packet announcing 30 gives 6.
    // The minimum length keeps the subtraction from wrapping.
    const std::size_t id_length = std::min<std::size_t>(packet[13], packet.size() - 14);
    const std::string id(reinterpret_cast<const char*>(packet.data() + 14), id_length);
    std::string text = fmt::format(
        "Hardware: {}, built: {:04}-{:02}-{:02} {:02}:00, s/n: {}, version: {}", id,
        be16(packet, 8), packet[7], packet[6], packet[10], be32(packet, 2), be16(packet, 11));
    std::unique_lock guard(m_lock);
    m_hardware_text = std::move(text);
}

// State 1 expects the next byte to open a packet. The two time flags make is_time_valid false
// until a new timing packet clears them. The framing members are outside m_lock, so this must not
// run while another thread is in process_byte.
void PositioningTsipDecoder::clear_state() {
    m_packet.fill(0);
    m_packet_length = 0;
    m_frame_state = 1;
    m_previous_byte = 0;
    std::unique_lock guard(m_lock);
    m_time_status = 0;
    m_time_from_user = true;
    m_time_not_set = true;
}

std::string PositioningTsipDecoder::hardware_text() const {
    std::shared_lock guard(m_lock);
    return m_hardware_text;
}

std::string PositioningTsipDecoder::get_status_as_string(char sep) const {
    // base_status_string releases its lock before hardware_text takes it again, so the two parts
    // may come from different moments.
    std::string text = base_status_string(sep);
    text += sep;
    text += hardware_text();
    return text;
}

}  // namespace kivo::positioning
