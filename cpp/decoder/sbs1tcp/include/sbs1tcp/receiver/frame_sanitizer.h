#pragma once

#include <cstdint>

#include <libdecode/mode_s_message.h>

namespace kivo::decoder {

// Decides whether a Mode-S frame from a Beast or AVR receiver is accepted: sizes it by its
// downlink format, checks the parity where it is sent in the clear, and recovers the address
// where it is overlaid on the parity.
class ModeSFrameSanitizer {
public:
    explicit ModeSFrameSanitizer(std::uint32_t check_parity) : m_check_parity(check_parity) {}

    // The length a downlink format needs: 7 or 14 bytes, 0 for the formats that are refused.
    static unsigned frame_length(unsigned df) {
        // Bit n set: DF n is accepted; the long formats are DF16 and above.
        constexpr std::uint32_t kAccepted = (1u << 0) | (1u << 4) | (1u << 5) | (1u << 11) |
                                            (1u << 16) | (1u << 17) | (1u << 18) | (1u << 19) |
                                            (1u << 20) | (1u << 21) | (1u << 24);
        if (df > 31 || ((kAccepted >> df) & 1u) == 0) {
            return 0;
        }
        return df >= 16 ? 14 : 7;
    }

    // `length` bytes as received. Accepted: the message gets the frame and its cached address
    // (0 where the AA field holds it) and true is returned; a frame of a refused format, of the
    // wrong length for its format or with a failed parity check leaves the message untouched.
    bool sanitize(const unsigned char* frame, unsigned length,
                  kivo::libdecode::ModeSMessage& message) const;

    // The parity of the first 88 bits in the upper 24 bits (the lower 8 are 0).
    static std::uint32_t calculate_parity_df_17_18(const unsigned char* frame);

private:
    std::uint32_t m_check_parity;  // non-zero: check
};

}  // namespace kivo::decoder
