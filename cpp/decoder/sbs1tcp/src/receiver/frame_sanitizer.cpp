#include <sbs1tcp/receiver/frame_sanitizer.h>

#include <libdecode/crc.h>

namespace kivo::decoder {

namespace {

std::uint32_t read24(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// The parity of all but the last three bytes, XOR those three bytes: 0 for an intact frame
// with its parity in the clear, the address for a frame that overlays it.
std::uint32_t syndrome(const unsigned char* frame, unsigned length) {
    return kivo::libdecode::mode_s_parity(frame, length - 3) ^ read24(frame + length - 3);
}

}  // namespace

bool ModeSFrameSanitizer::sanitize(const unsigned char* frame, unsigned length,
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

std::uint32_t ModeSFrameSanitizer::calculate_parity_df_17_18(const unsigned char* frame) {
    return kivo::libdecode::mode_s_parity(frame, 11) << 8;
}

}  // namespace kivo::decoder
