// Splits the SBS-1 byte protocol into frames and checks them.

#include "receiver/sbs1_framing.h"

#include <algorithm>

#include <sbs1tcp/receiver/frame_sanitizer.h>
#include <sbs1tcp/receiver/receiver_timestamp.h>

namespace kivo::decoder::receiver {

namespace {

// Turns the receivers' byte stream into Mode-S messages and builds the frames sent back.
// Sbs1FrameParser is a state machine fed one byte at a time: it hunts for a first frame, collects
// the payload while undoing doubled DLEs, then takes two check bytes. From then on it no longer
// hunts, and each frame must directly follow the last. After a framing error the state stays where
// it was, so the caller has to call reset or resync before feeding more bytes.
constexpr std::size_t kFrameOffset = 4;  // payload bytes 0-3 are not interpreted
constexpr std::size_t kFrameBytes = 14;

bool is_valid_type(std::uint8_t type) {
    // DLE cannot be a type, since it is the byte that introduces every control sequence.
    return type != 0x00 && type != kDle;
}

}  // namespace

bool is_sbs1_mode_s_type(std::uint8_t type) {
    return type == 0x17 || type == 0x26 || type == 0x27;
}

void Sbs1FrameParser::reset() {
    m_state = State::hunt_dle;
    m_hunt = Hunt::first;
    m_length = 0;
}

void Sbs1FrameParser::resync() {
    m_state = State::hunt_dle;
    m_hunt = Hunt::any;
    m_length = 0;
}

Sbs1FrameParser::Result Sbs1FrameParser::start_frame(std::uint8_t type) {
    m_type = type;
    m_length = 0;
    m_check = 0;
    m_state = State::payload;
    return Result::more;
}

Sbs1FrameParser::Result Sbs1FrameParser::store(std::uint8_t byte) {
    // Refused before it is stored: the buffer holds exactly the longest payload.
    if (m_length == kSbs1MaxPayload) {
        return Result::framing_error;
    }
    m_payload[m_length++] = byte;
    // Needed for a doubled DLE, which arrives here from payload_dle.
    m_state = State::payload;
    return Result::more;
}

Sbs1FrameParser::Result Sbs1FrameParser::check_byte(std::uint8_t byte, bool high) {
    if (high) {
        // The high byte comes first: 0x12 then 0x34 gives 0x1234.
        m_check = static_cast<std::uint16_t>(byte << 8);
        m_state = State::check_low;
        return Result::more;
    }
    m_check = static_cast<std::uint16_t>(m_check | byte);
    m_state = State::next_dle;
    return Result::complete;
}

Sbs1FrameParser::Result Sbs1FrameParser::take(std::uint8_t byte) {
    switch (m_state) {
        case State::hunt_dle:
            if (byte == kDle) {
                m_state = State::hunt_stx;
            }
            return Result::more;
        case State::hunt_stx:
            // DLE DLE is a data byte of a frame being skipped, not the start of one.
            m_state = byte == kStx ? State::hunt_type : State::hunt_dle;
            return Result::more;
        case State::hunt_type: {
            const bool wanted =
                m_hunt == Hunt::first ? is_sbs1_mode_s_type(byte) : is_valid_type(byte);
            if (wanted) {
                return start_frame(byte);
            }
            // A refused DLE may itself open a frame, so DLE STX DLE STX 0x17 still starts one at
            // the second STX.
            m_state = byte == kDle ? State::hunt_stx : State::hunt_dle;
            return Result::more;
        }
        case State::next_dle:
            if (byte != kDle) {
                return Result::framing_error;
            }
            m_state = State::next_stx;
            return Result::more;
        case State::next_stx:
            if (byte != kStx) {
                return Result::framing_error;
            }
            m_state = State::next_type;
            return Result::more;
        case State::next_type:
            // Any valid type will do here; the limit to Mode-S types holds only for the frame that
            // ends the hunt.
            if (!is_valid_type(byte)) {
                return Result::framing_error;
            }
            return start_frame(byte);
        case State::payload:
            if (byte == kDle) {
                m_state = State::payload_dle;
                return Result::more;
            }
            return store(byte);
        // The byte after a DLE decides: another DLE is one data byte 0x10, ETX ends the payload,
        // and anything else is an error.
        case State::payload_dle:
            if (byte == kDle) {
                return store(kDle);
            }
            if (byte == kEtx) {
                m_state = State::check_high;
                return Result::more;
            }
            return Result::framing_error;
        case State::check_high:
        case State::check_low: {
            const bool high = m_state == State::check_high;
            // Check bytes are doubled like data, so 10 10 34 reads as 0x1034.
            if (byte == kDle) {
                m_state = high ? State::check_high_dle : State::check_low_dle;
                return Result::more;
            }
            return check_byte(byte, high);
        }
        case State::check_high_dle:
        case State::check_low_dle:
            if (byte != kDle) {
                return Result::framing_error;
            }
            return check_byte(kDle, m_state == State::check_high_dle);
    }
    return Result::framing_error;
}

bool sbs1_frame_to_message(std::uint8_t type, std::span<const std::uint8_t> payload,
                           kivo::libdecode::ModeSMessage& message) {
    if (!is_sbs1_mode_s_type(type)) {
        return false;
    }
    std::uint8_t frame[kFrameBytes] = {};
    // A payload of 4 bytes or fewer leaves the frame all zero. One of 11 bytes supplies 7, and the
    // other 7 stay zero.
    if (payload.size() > kFrameOffset) {
        const std::size_t count = std::min(kFrameBytes, payload.size() - kFrameOffset);
        std::copy_n(payload.begin() + kFrameOffset, count, frame);
    }
    // The top five bits are the Mode-S downlink format, which sets the frame length: 0x8D >> 3 is
    // 17.
    const unsigned length = ModeSFrameSanitizer::frame_length(frame[0] >> 3);
    // Filled apart from `message`, so a refused frame cannot leave it half written.
    kivo::libdecode::ModeSMessage received{};
    received.timestamp_kind = timestamp_kind::kSbs1;
    if (!ModeSFrameSanitizer(1).sanitize(frame, length, received)) {
        return false;
    }
    message = received;
    return true;
}

// Type 0x37 with payload 10 01 becomes 10 02 37 10 10 01 10 03 00 00. Payload length is not
// checked here; send_frame does that first.
std::vector<std::uint8_t> encode_sbs1_frame(std::uint8_t type,
                                            std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out = {kDle, kStx};
    const auto put = [&out](std::uint8_t byte) {
        out.push_back(byte);
        if (byte == kDle) {
            out.push_back(kDle);
        }
    };
    put(type);
    for (std::uint8_t byte : payload) {
        put(byte);
    }
    // Added without `put`, because a doubled DLE would read as data and not end the frame.
    out.insert(out.end(), {kDle, kEtx, 0x00, 0x00});
    return out;
}

}  // namespace kivo::decoder::receiver
