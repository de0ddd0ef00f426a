// Reads the address, format and length of a received Mode-S frame.

#include "libdecode/mode_s_message.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace kivo::libdecode {

const char* timestamp_source_name(e_timestamp_source_t source) {
    static constexpr const char* kNames[] = {
        "UNKNOWN", "SYSTEM-UNCERTAIN", "SYSTEM-VALIDATED", "GPS-UNCERTAIN", "GPS-VALIDATED",
    };
    const auto index = static_cast<std::uint8_t>(source);
    return index < std::size(kNames) ? kNames[index] : nullptr;
}

namespace {

std::uint32_t read24(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}

// The address a frame announces, with its DF18 flag bits; 0 when it announces none.
std::uint32_t address_from_frame(const std::uint8_t* frame) {
    const unsigned df = frame[0] >> 3;
    const unsigned low3 = frame[0] & 7;  // CA, CF or AF
    const bool imf = (frame[4] & 1) != 0;
    switch (df) {
        case 0:
        case 4:
        case 5:
            return read24(frame + 4);  // AP field of a short reply
        case 16:
        case 20:
        case 21:
            return read24(frame + 11);  // AP field of a long reply
        case 11:
        case 17:
            return read24(frame + 1);  // AA
        case 18:
            switch (low3) {
                case 0:
                    return read24(frame + 1);
                case 1:
                    return read24(frame + 1) | ModeSMessage::kFlagDf18Cf1;
                case 2:
                    return read24(frame + 1) | (imf ? ModeSMessage::kFlagDf18Cf2Imf : 0);
                case 5:
                    return imf ? 0 : read24(frame + 1) | ModeSMessage::kFlagDf18Cf5;
                default:
                    return 0;
            }
        case 19:
            return low3 == 0 ? read24(frame + 1) : 0;
        default:
            return 0;
    }
}

}  // namespace

std::uint32_t ModeSMessage::address_of_frame() const {
    return address_from_frame(frame);
}

void ModeSMessage::set_frame(const unsigned char* bytes, unsigned length, unsigned addr) {
    // A length beyond the frame buffer is the caller's mistake; never write past it.
    std::memcpy(frame, bytes, std::min<std::size_t>(length, sizeof(frame)));
    address = addr;
}

}  // namespace kivo::libdecode
