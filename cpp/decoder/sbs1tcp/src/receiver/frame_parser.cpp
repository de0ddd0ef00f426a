// Splits Beast binary and AVR text streams into frames.

#include "receiver/frame_parser.h"

#include <algorithm>
#include <cstring>

namespace kivo::decoder::receiver {

namespace {

// Turns receiver bytes into frames with a state machine whose state outlives each call, so a frame
// may be split over several inputs. parse_beast handles runs of Beast bytes and hands the awkward
// ones to feed_beast, which works on the same states; feed_avr handles text lines in avr_digits.
// The start functions set the per-frame fields, then m_body fills at m_index until the frame is
// complete. A whole frame without escapes skips the copy, and m_in_place points into the input
// instead.
constexpr unsigned kTimestampBytes = 6;
// Last body byte that AVR digits may fill: a 14-byte frame starting at byte 7 ends at byte 20.
constexpr unsigned kLastAvrIndex = 20;

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Clearing 0x20 folds 'a' (0x61) onto 'A' (0x41). Digits are handled before this because it
    // would change them too.
    const auto upper = static_cast<std::uint8_t>(c & ~0x20);
    if (upper >= 'A' && upper <= 'F') {
        return upper - 'A' + 10;
    }
    return -1;
}

}  // namespace

void FrameParser::reset() {
    m_state = State::hunting;
    m_index = 0;
    m_raw_length = 0;
    m_in_place = nullptr;
}

// The type must already be checked to lie in '1' to '5', as it indexes the length table: '3' gives
// entry 2, a body of 21 bytes.
void FrameParser::start_beast(std::uint8_t type, bool force_local_time, bool counter_12mhz) {
    m_type = static_cast<char>(type);
    m_expected = kBeastBodyLength[type - '1'];
    m_index = 0;
    m_raw[0] = kEscape;
    m_raw[1] = type;
    m_raw_length = 2;
    m_in_place = nullptr;
    m_local_time = force_local_time;
    m_counter_12mhz = counter_12mhz;
    m_from_avr = false;
    m_state = State::in_body;
}

// Needs m_index below m_expected on entry. After the last byte m_index keeps the full length,
// which body_length() and frame_length() report.
bool FrameParser::store_beast(std::uint8_t byte) {
    m_body[m_index++] = byte;
    if (m_index < m_expected) {
        m_state = State::in_body;
        return false;
    }
    m_state = State::hunting;
    return true;
}

bool FrameParser::feed_beast(std::uint8_t byte, bool force_local_time, bool counter_12mhz) {
    switch (m_state) {
        case State::hunting:
            if (byte == kEscape) {
                m_state = State::escape_seen;
            } else {
                ++m_resyncs;
            }
            return false;
        case State::escape_in_body:
            if (byte == kEscape) {
                // The second escape of a pair: the body gets a single 0x1A, while the raw copy
                // holds both.
                append_raw(byte);
                return store_beast(byte);
            }
            // A lone escape ends a cut-off frame: it starts the next one, which is kept.
            [[fallthrough]];
        case State::escape_seen:
            if (byte >= '1' && byte <= '5') {
                start_beast(byte, force_local_time, counter_12mhz);
            } else {
                reset();
            }
            return false;
        case State::in_body:
            append_raw(byte);
            // Not stored in the body yet: the next byte decides whether this is a doubled data
            // byte or the start of another frame.
            if (byte == kEscape) {
                m_state = State::escape_in_body;
                return false;
            }
            return store_beast(byte);
        case State::avr_digits:
            reset();
            return false;
    }
    return false;
}

bool FrameParser::parse_beast(std::uint8_t*& at, std::uint8_t* end, bool force_local_time,
                              bool counter_12mhz) {
    while (at < end) {
        const auto available = static_cast<std::size_t>(end - at);
        if (m_state == State::hunting) {
            if (*at == kEscape) {  // frames mostly follow one another directly
                // Fails when the frame is cut off by the end of the input or holds an escape; the
                // copying path below then takes it from its escape on.
                if (take_in_place(at, end, force_local_time, counter_12mhz)) {
                    return true;
                }
                ++at;
                m_state = State::escape_seen;
                continue;
            }
            auto* escape = static_cast<std::uint8_t*>(std::memchr(at, kEscape, available));
            std::uint8_t* stop = escape != nullptr ? escape : end;
            m_resyncs += static_cast<std::uint64_t>(stop - at);
            at = stop;
            if (escape == nullptr) {
                return false;
            }
            ++at;
            m_state = State::escape_seen;
            continue;
        }
        if (m_state == State::escape_seen) {
            const std::uint8_t type = *at++;
            if (type >= '1' && type <= '5') {
                start_beast(type, force_local_time, counter_12mhz);
            } else {
                reset();
            }
            continue;
        }
        if (m_state != State::in_body) {
            if (feed_beast(*at++, force_local_time, counter_12mhz)) {
                return true;
            }
            continue;
        }
        // In a body: the bytes up to the next escape or the end of the frame, in one piece.
        const std::size_t wanted = std::min<std::size_t>(m_expected - m_index, available);
        // The search stops at the frame's end, so the escape of the following frame is not
        // mistaken for body data. With 5 of 21 bytes stored and an escape 4 bytes on, 4 bytes are
        // copied, m_index becomes 9 and feed_beast takes the escape.
        const auto* escape = static_cast<std::uint8_t*>(std::memchr(at, kEscape, wanted));
        const auto plain = static_cast<std::size_t>(escape != nullptr ? escape - at : wanted);
        std::memcpy(m_body.data() + m_index, at, plain);
        if (m_keep_raw) {
            const std::size_t copied = std::min<std::size_t>(plain, kRawSize - m_raw_length);
            std::memcpy(m_raw.data() + m_raw_length, at, copied);
            m_raw_length += static_cast<unsigned>(copied);
        }
        m_index += static_cast<unsigned>(plain);
        at += plain;
        if (escape != nullptr) {
            feed_beast(*at++, force_local_time, counter_12mhz);  // into escape_in_body
        } else if (m_index == m_expected) {
            // If neither branch applies, the input ran out in mid-body; the state stays in_body
            // and the next call carries on at m_index.
            m_state = State::hunting;
            return true;
        }
    }
    return false;
}

void FrameParser::start_avr(std::uint8_t start, bool force_local_time) {
    // Text lines of both lengths get this type, so the frame's size has to come from
    // frame_length().
    m_type = '2';
    m_from_avr = true;
    m_in_place = nullptr;
    m_second_digit = false;
    m_raw_length = 0;
    // Decides whether byte 6 is read from the line or skipped once the timestamp is complete.
    m_signal_present = start == '#';
    // A line without a timestamp or signal must not show those of an earlier frame.
    std::fill(m_body.begin(), m_body.begin() + kFrameStart, 0);
    switch (start) {
        case '*':
            m_index = kFrameStart;
            m_local_time = true;
            // It carries no counter, so it cannot be stamped from one.
            m_counter_12mhz = false;
            break;
        case '@':
            m_index = 0;
            if (force_local_time) {
                m_local_time = true;
                m_counter_12mhz = false;
            } else {
                m_counter_12mhz = true;
            }
            break;
        default:  // '#'
            m_index = 0;
            if (force_local_time) {
                m_local_time = true;
            }
            break;
    }
    m_state = State::avr_digits;
}

bool FrameParser::feed_avr(std::uint8_t byte, bool force_local_time) {
    // Outside a line everything but a start character is ignored, including a line end that
    // follows ';'.
    if (m_state != State::avr_digits) {
        if (byte == '*' || byte == '@' || byte == '#') {
            start_avr(byte, force_local_time);
        }
        return false;
    }
    // The terminator first: ';' lies within the range of digit characters.
    if (byte == ';' || byte <= 13) {
        if (force_local_time) {
            m_local_time = true;
        }
        m_state = State::hunting;
        // Nothing checks the digit count here: "*;" also completes, with a frame_length() of 0.
        return true;
    }
    const int value = hex_value(byte);
    // A 29th frame digit finds m_index at 21 and drops the line, which keeps writes inside m_body.
    // The rest of the line is then skipped up to the next start character.
    if (value < 0 || m_index > kLastAvrIndex) {
        reset();
        return false;
    }
    if (!m_second_digit) {
        // The high half is assigned, not merged, so it wipes what an earlier frame left there: '8'
        // then 'D' gives 0x80, then 0x8D.
        m_body[m_index] = static_cast<std::uint8_t>(value << 4);
        m_second_digit = true;
        return false;
    }
    m_body[m_index] = static_cast<std::uint8_t>(m_body[m_index] | value);
    m_second_digit = false;
    append_raw(m_body[m_index]);
    ++m_index;
    // An '@' line has no signal byte, so it jumps from 6 to 7 and byte 6 stays zero. A '#' line
    // goes on to fill byte 6, and a '*' line starts past it.
    if (m_index == kTimestampBytes && !m_signal_present) {
        m_index = kFrameStart;
    }
    return false;
}

}  // namespace kivo::decoder::receiver
