// Byte-by-byte splitting of a receiver's Beast binary or AVR text stream into frames.

#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

namespace kivo::decoder::receiver {

constexpr std::uint8_t kEscape = 0x1A;

// Body lengths of the Beast frame types '1' to '5': Mode A/C, short and long Mode-S, status
// and GPS records.
constexpr unsigned kBeastBodyLength[] = {9, 14, 21, 21, 21};

// Whether `n` bytes (at least 8) hold an escape: eight bytes at a time, the last eight
// overlapping.
inline bool has_escape(const std::uint8_t* p, std::size_t n) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    const auto escape_in = [p](std::size_t offset) {
        std::uint64_t word;
        std::memcpy(&word, p + offset, sizeof word);
        word ^= kOnes * kEscape;
        return ((word - kOnes) & ~word & (kOnes << 7)) != 0;
    };
    for (std::size_t offset = 0; offset + 8 <= n; offset += 8) {
        if (escape_in(offset)) {
            return true;
        }
    }
    return n % 8 != 0 && escape_in(n - 8);
}

// Splits a receiver's byte stream into frames, one byte at a time, in either of its two forms:
// Beast binary (0x1A, a type byte, an escaped body) or AVR text ('*', '@' or '#', hex digits,
// ';'). The body holds the receiver timestamp in bytes 0-5, the signal level in byte 6 and the
// Mode-S frame from byte 7 on; it and the per-frame flags are valid after a byte completed a
// frame, until the next byte.
class FrameParser {
public:
    static constexpr unsigned kBodySize = 36;
    static constexpr unsigned kFrameStart = 7;
    static constexpr unsigned kMaxBeastBody = 21;
    // Escape, type and every body byte doubled.
    static constexpr unsigned kRawSize = 2 + 2 * kMaxBeastBody;

    // Back to hunting for the next frame start; the per-frame flags keep their values.
    void reset();

    // True when the byte completed a frame. `force_local_time` and `counter_12mhz` are the
    // driver's settings, taken over by each frame that starts.
    bool feed_beast(std::uint8_t byte, bool force_local_time, bool counter_12mhz);
    bool feed_avr(std::uint8_t byte, bool force_local_time);
    // Beast binary input from `at` up to `end`, stopping after the byte that completes a frame
    // (then true); `at` moves past what was taken. Runs of plain bytes are taken at once.
    // A frame that lies whole and without escapes in the input is read where it lies: its body
    // and raw copy then point into the input, which must stay until the frame is handled.
    bool parse_beast(std::uint8_t*& at, std::uint8_t* end, bool force_local_time,
                     bool counter_12mhz);

    // The common case, inline: a frame that starts at `at` (an escape, while hunting) and lies
    // whole and without escapes before `end` is taken in place.
    bool take_in_place(std::uint8_t*& at, std::uint8_t* end, bool force_local_time,
                       bool counter_12mhz) {
        const auto available = static_cast<std::size_t>(end - at);
        if (m_state != State::hunting || available < 2 || at[0] != kEscape || at[1] < '1' ||
            at[1] > '5') {
            return false;
        }
        const unsigned length = kBeastBodyLength[at[1] - '1'];
        if (available < 2 + length || has_escape(at + 2, length)) {
            return false;
        }
        m_type = static_cast<char>(at[1]);
        m_expected = length;
        m_index = length;
        m_local_time = force_local_time;
        m_counter_12mhz = counter_12mhz;
        m_from_avr = false;
        m_in_place = at;
        at += 2 + length;
        return true;
    }

    char type() const { return m_type; }
    const std::uint8_t* body() const {
        return m_in_place != nullptr ? m_in_place + 2 : m_body.data();
    }
    unsigned body_length() const { return m_index; }
    // Bytes of the Mode-S frame received.
    unsigned frame_length() const { return m_index > kFrameStart ? m_index - kFrameStart : 0; }
    const std::uint8_t* frame() const { return body() + kFrameStart; }
    // The frame exactly as received (Beast binary only), kept while `keep` is set.
    std::span<std::uint8_t> raw() {
        if (m_in_place != nullptr) {
            return {m_in_place, 2 + m_index};
        }
        return {m_raw.data(), m_raw_length};
    }
    void keep_raw(bool keep) { m_keep_raw = keep; }

    bool local_time() const { return m_local_time; }
    bool counter_12mhz() const { return m_counter_12mhz; }
    bool from_avr() const { return m_from_avr; }

    // Bytes outside frames in Beast binary input.
    std::uint64_t resyncs() const { return m_resyncs; }
    void clear_resyncs() { m_resyncs = 0; }

private:
    enum class State : std::uint8_t { hunting, escape_seen, in_body, escape_in_body, avr_digits };

    void start_beast(std::uint8_t type, bool force_local_time, bool counter_12mhz);
    void start_avr(std::uint8_t start, bool force_local_time);
    bool store_beast(std::uint8_t byte);
    void append_raw(std::uint8_t byte) {
        if (m_raw_length < kRawSize) {
            m_raw[m_raw_length++] = byte;
        }
    }

    State m_state = State::hunting;
    char m_type = 0;
    unsigned m_index = 0;
    unsigned m_expected = 0;
    std::array<std::uint8_t, kBodySize> m_body{};
    std::array<std::uint8_t, kRawSize> m_raw{};
    unsigned m_raw_length = 0;
    std::uint8_t* m_in_place = nullptr;  // the frame in the input, when read there
    bool m_local_time = false;
    bool m_counter_12mhz = false;
    bool m_signal_present = false;
    bool m_second_digit = false;
    bool m_from_avr = false;
    bool m_keep_raw = true;
    std::uint64_t m_resyncs = 0;
};

}  // namespace kivo::decoder::receiver
