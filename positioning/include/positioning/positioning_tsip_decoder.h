// Takes GPS time, position and receiver status from a TSIP timing receiver.

#pragma once

// The TSIP GPS decoder.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "positioning/positioning_decoder_base.h"

namespace kivo::positioning {

// Reads a TSIP timing receiver: DLE-framed packets with doubled data DLEs, from which the
// timing, position, antenna, satellite and hardware reports are kept.
class PositioningTsipDecoder : public PositioningDecoderBase {
public:
    static constexpr std::size_t kPacketBufferSize = 200;

    PositioningTsipDecoder();
    ~PositioningTsipDecoder() override = default;

    bool is_time_valid() const override;
    void process_buffer() override;
    void clear_state() override;
    std::string get_status_as_string(char sep) const override;

    // Feeds one byte to the framing state machine.
    void process_byte(unsigned char byte);
    // Handles one complete packet, laid out from its id byte, without the closing DLE.
    void process_tsip(std::span<const std::uint8_t> packet);

    std::string hardware_text() const;

private:
    void process_msg47(std::span<const std::uint8_t> packet);
    void process_msg6D(std::span<const std::uint8_t> packet);
    void process_msg8FAB(std::span<const std::uint8_t> packet);
    void process_msg8FAC(std::span<const std::uint8_t> packet);
    void process_msg8F4A(std::span<const std::uint8_t> packet);
    void process_msg1C83(std::span<const std::uint8_t> packet);

    // Framing, touched by the parsing thread only.
    std::array<std::uint8_t, kPacketBufferSize> m_packet{};
    int m_frame_state = 1;
    std::size_t m_packet_length = 0;
    std::uint8_t m_previous_byte = 0;

    // Guarded by the base's lock.
    bool m_no_timing_packet = true;
    bool m_time_from_user = true;
    bool m_time_not_set = true;
    SteadyClock::time_point m_last_good_position{};
    std::string m_hardware_text;
};

}  // namespace kivo::positioning
