// Parity of the extended squitter formats for the frame sanitizer.

#include <sbs1tcp/receiver/frame_sanitizer.h>

namespace kivo::decoder {

std::uint32_t ModeSFrameSanitizer::calculate_parity_df_17_18(const unsigned char* frame) {
    return kivo::libdecode::mode_s_parity(frame, 11) << 8;
}

}  // namespace kivo::decoder
