// Accepts or refuses a received Mode-S frame by its length, parity and address.

#pragma once

#include <cstdint>

#include <libdecode/crc.h>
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
    // Inline: it runs for every frame received.
    bool sanitize(const unsigned char* frame, unsigned length,
                  kivo::libdecode::ModeSMessage& message) const {
        if (length == 0) {
            return false;
        }
        const unsigned df = frame[0] >> 3;
        const unsigned needed = frame_length(df);
        // Padding a short frame would invent bytes and derive an address from them.
        if (needed == 0 || needed != length) {
            return false;
        }
        std::uint32_t address = 0;
        switch (df) {
            case 11:
            case 17:
            case 18:
            case 19:
                if (m_check_parity != 0 && syndrome(frame, length) != 0) {
                    return false;
                }
                break;
            default:
                address = syndrome(frame, length);
                break;
        }
        message.set_frame(frame, length, address);
        return true;
    }

    // The parity of the first 88 bits in the upper 24 bits (the lower 8 are 0).
    static std::uint32_t calculate_parity_df_17_18(const unsigned char* frame);

private:
    // The parity of all but the last three bytes, XOR those three bytes: 0 for an intact frame
    // with its parity in the clear, the address for a frame that overlays it.
    static std::uint32_t syndrome(const unsigned char* frame, unsigned length) {
        const unsigned char* parity = frame + length - 3;
        return kivo::libdecode::mode_s_parity(frame, length - 3) ^
               ((std::uint32_t{parity[0]} << 16) | (std::uint32_t{parity[1]} << 8) | parity[2]);
    }

    std::uint32_t m_check_parity;  // non-zero: check
};

}  // namespace kivo::decoder
