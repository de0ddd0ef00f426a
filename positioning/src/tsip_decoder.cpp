#include <bit>
#include <cstring>
#include <numbers>

#include <fmt/format.h>

#include "positioning/positioning_tsip_decoder.h"

namespace kivo::positioning {

namespace {

constexpr std::uint8_t kDle = 0x10;
constexpr std::uint8_t kEtx = 0x03;
constexpr auto kPositionHold = std::chrono::seconds(5);
constexpr std::size_t kMaxSignalEntries = 8;
constexpr std::size_t kSignalEntrySize = 5;

// Shortest packet (id byte included) each handler reads in full.
constexpr std::size_t kMin47 = 2;
constexpr std::size_t kMin6D = 2;
constexpr std::size_t kMin8FAB = 18;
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

std::uint16_t be16(std::span<const std::uint8_t> p, std::size_t at) {
    return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::uint32_t be32(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint32_t{p[at]} << 24) | (std::uint32_t{p[at + 1]} << 16) |
           (std::uint32_t{p[at + 2]} << 8) | std::uint32_t{p[at + 3]};
}

std::uint64_t be64(std::span<const std::uint8_t> p, std::size_t at) {
    return (std::uint64_t{be32(p, at)} << 32) | be32(p, at + 4);
}

// TSIP sends IEEE 754 values big-endian.
float byte_order_swap_float(std::span<const std::uint8_t> p, std::size_t at) {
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

bool PositioningTsipDecoder::is_time_valid() const {
    std::shared_lock guard(lock_);
    return position_valid_ && time_usable_ && time_status_ == 2 && !no_timing_packet_ &&
           !time_from_user_ && !time_not_set_;
}

void PositioningTsipDecoder::process_buffer() {
    unsigned char byte = 0;
    while (pop_byte(byte)) {
        process_byte(byte);
    }
}

void PositioningTsipDecoder::process_byte(unsigned char byte) {
    switch (frame_state_) {
        case 0:  // seek the end of a packet
            if (byte == kEtx && previous_byte_ == kDle) {
                frame_state_ = 1;
            }
            break;
        case 1:  // expect DLE
            frame_state_ = byte == kDle ? 2 : 0;
            break;
        case 2:  // expect the packet id
            if (byte == kDle || byte == kEtx) {
                frame_state_ = 0;
            } else {
                packet_[0] = byte;
                packet_length_ = 1;
                frame_state_ = 3;
            }
            break;
        default:  // in a packet
            if (byte == kEtx && previous_byte_ == kDle) {
                // The closing DLE was stored with the data.
                process_tsip(std::span<const std::uint8_t>(packet_.data(), packet_length_ - 1));
                frame_state_ = 1;
            } else if (byte == kDle && previous_byte_ == kDle) {
                // The second of a doubled DLE: one was stored already.
                previous_byte_ = 0;
                return;
            } else {
                packet_[packet_length_++] = byte;
                if (packet_length_ >= kPacketBufferSize) {
                    frame_state_ = 0;
                }
            }
            break;
    }
    previous_byte_ = byte;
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
    const std::size_t present = (packet.size() - 2) / kSignalEntrySize;
    const auto at = now();
    std::unique_lock guard(lock_);
    for (std::size_t i = 0; i < std::min(announced, present); ++i) {
        const std::size_t offset = 2 + i * kSignalEntrySize;
        const std::uint8_t number = packet[offset] & 0x3F;
        satellite_map_[number] = SignalNoiseRatio{byte_order_swap_float(packet, offset + 1), at};
    }
}

void PositioningTsipDecoder::process_msg6D(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin6D) {
        return;
    }
    std::unique_lock guard(lock_);
    satellites_used_ = packet[1] >> 4;
}

void PositioningTsipDecoder::process_msg8FAB(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin8FAB) {
        return;
    }
    const std::uint8_t flags = packet[10];
    tm decoded{};
    {
        std::unique_lock guard(lock_);
        time_from_user_ = (flags & kFlagTimeFromUser) != 0;
        time_not_set_ = (flags & kFlagTimeNotSet) != 0;
        no_timing_packet_ = false;
        time_.tm_sec = packet[11];
        time_.tm_min = packet[12];
        time_.tm_hour = packet[13];
        time_.tm_mday = packet[14];
        time_.tm_mon = packet[15] - 1;
        time_.tm_year = be16(packet, 16) - 1900;
        time_.tm_yday = 0;
        time_.tm_isdst = 0;
        time_status_ = (flags & kFlagUtc) != 0 ? 2 : 1;
        decoded = time_;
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
    const double latitude = byte_order_swap_double(packet, 37) * 180.0 / std::numbers::pi;
    const double longitude = byte_order_swap_double(packet, 45) * 180.0 / std::numbers::pi;
    const double altitude = byte_order_swap_double(packet, 53);
    // A fix with numbers no receiver can mean is as good as a questionable one.
    const bool plausible = plausible_position(latitude, longitude, altitude);
    const auto at = now();

    std::unique_lock guard(lock_);
    if (status == 0 && !questionable && !antenna_alarm && plausible) {
        latitude_ = latitude;
        longitude_ = longitude;
        altitude_ = altitude;
        position_valid_ = true;
        last_good_position_ = at;
    } else if (status != 0 || questionable || !plausible) {
        // A short loss of the fix keeps the last good position.
        if (at - last_good_position_ > kPositionHold || antenna_alarm) {
            position_valid_ = false;
        }
    } else {
        position_valid_ = false;
    }
    decoding_status_ = decoding_status_text(status);
    antenna_present_ = !antenna_open;
    antenna_shorted_ = antenna_short;
}

void PositioningTsipDecoder::process_msg8F4A(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin8F4A) {
        return;
    }
    std::unique_lock guard(lock_);
    time_usable_ = packet[2] == 1 && !no_timing_packet_ && !time_from_user_;
}

void PositioningTsipDecoder::process_msg1C83(std::span<const std::uint8_t> packet) {
    if (packet.size() < kMin1C83) {
        return;
    }
    const std::size_t id_length = std::min<std::size_t>(packet[13], packet.size() - 14);
    const std::string id(reinterpret_cast<const char*>(packet.data() + 14), id_length);
    std::string text = fmt::format(
        "Hardware: {}, built: {:04}-{:02}-{:02} {:02}:00, s/n: {}, version: {}", id,
        be16(packet, 8), packet[7], packet[6], packet[10], be32(packet, 2), be16(packet, 11));
    std::unique_lock guard(lock_);
    hardware_text_ = std::move(text);
}

void PositioningTsipDecoder::clear_state() {
    packet_.fill(0);
    packet_length_ = 0;
    frame_state_ = 1;
    previous_byte_ = 0;
    std::unique_lock guard(lock_);
    time_status_ = 0;
    time_from_user_ = true;
    time_not_set_ = true;
}

std::string PositioningTsipDecoder::hardware_text() const {
    std::shared_lock guard(lock_);
    return hardware_text_;
}

std::string PositioningTsipDecoder::get_status_as_string(char sep) const {
    std::string text = base_status_string(sep);
    text += sep;
    text += hardware_text();
    return text;
}

}  // namespace kivo::positioning
