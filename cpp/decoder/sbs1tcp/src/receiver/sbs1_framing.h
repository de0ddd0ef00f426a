// The SBS-1 receivers' DLE-framed byte protocol and its parser.

#pragma once

// The SBS-1 receivers' byte protocol: DLE STX, a type byte, up to 200 payload bytes, DLE ETX and
// two check bytes, with every DLE inside type, payload and check bytes sent twice.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <libdecode/mode_s_message.h>

namespace kivo::decoder::receiver {

inline constexpr std::uint8_t kDle = 0x10;
inline constexpr std::uint8_t kStx = 0x02;
inline constexpr std::uint8_t kEtx = 0x03;
inline constexpr std::size_t kSbs1MaxPayload = 200;

// Splits the byte stream into frames. Its state lasts across reads and calls, so a frame may
// arrive in pieces.
class Sbs1FrameParser {
public:
    enum class Result { more, complete, framing_error };

    // One byte; `complete` leaves the frame readable until the next byte.
    Result take(std::uint8_t byte);
    // After a stall: the next frame may be of any valid type.
    void resync();
    // Back to the state after connecting: only a Mode-S data frame is taken as the first.
    void reset();

    std::uint8_t type() const { return m_type; }
    std::span<const std::uint8_t> payload() const { return {m_payload.data(), m_length}; }
    std::uint16_t check() const { return m_check; }

private:
    enum class State {
        hunt_dle,  // skipping bytes up to DLE STX
        hunt_stx,
        hunt_type,
        next_dle,  // after a complete frame: DLE STX must follow at once
        next_stx,
        next_type,
        payload,
        payload_dle,
        check_high,
        check_high_dle,
        check_low,
        check_low_dle,
    };
    enum class Hunt { first, any };

    Result start_frame(std::uint8_t type);
    Result store(std::uint8_t byte);
    Result check_byte(std::uint8_t byte, bool high);

    State m_state = State::hunt_dle;
    Hunt m_hunt = Hunt::first;
    std::uint8_t m_type = 0;
    std::array<std::uint8_t, kSbs1MaxPayload> m_payload{};
    std::size_t m_length = 0;
    std::uint16_t m_check = 0;
};

// The types that carry a Mode-S frame, and the only ones the first frame after connecting may
// have.
bool is_sbs1_mode_s_type(std::uint8_t type);

// A frame of a Mode-S data type whose frame (payload bytes 4 to 17, zero-filled) the sanitizer
// accepts fills `message` and gives true; anything else leaves it as it was.
bool sbs1_frame_to_message(std::uint8_t type, std::span<const std::uint8_t> payload,
                           kivo::libdecode::ModeSMessage& message);

// A frame to send to the receiver, framed as the receiver frames its own; the check bytes
// are 0.
std::vector<std::uint8_t> encode_sbs1_frame(std::uint8_t type,
                                            std::span<const std::uint8_t> payload);

}  // namespace kivo::decoder::receiver
