// Tests VHF channel reports (register 4,8) by whether their channels lie in the band.

#include "libdecode/bds_48.h"

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

constexpr std::uint32_t kBandStartKhz = 118000;
constexpr std::uint32_t kBandWidthKhz = 18999;

constexpr bool in_band(std::uint32_t khz) {
    return khz >= kBandStartKhz && khz <= kBandStartKhz + kBandWidthKhz;
}

}  // namespace

// Returns kHz, or 0 when the channel is marked unavailable, has no mode or has low bits that fit
// neither spacing.
std::uint32_t BDS48::decode_frequency(std::uint64_t channel) const {
    const bool available = ((channel >> 15) & 1U) != 0;
    const bool has_mode = ((channel >> 16) & 3U) != 0;
    if (!available || !has_mode) {
        return 0;
    }
    if ((channel & 0x1F) != 0) {
        // 8.33 kHz channel spacing.
        if ((channel & 7) != 2) {
            return 0;
        }
        // 17066 / 2048 is about 8.333, so raw 120 gives 999 and the channel 118999 kHz.
        return kBandStartKhz + static_cast<std::uint32_t>(((channel >> 3) & 0xFFF) * 17066 / 2048);
    }
    // Steps of 25 kHz: raw 100 gives 120500 kHz.
    return kBandStartKhz + static_cast<std::uint32_t>(((channel >> 5) & 0x1FF) * 25);
}

// The first channel has to decode to a frequency in the band, since 0 fails in_band(); the second
// and third may be 0.
bool BDS48::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    if (!in_band(decode_frequency(bits.field(1, 18)))) {
        return false;
    }
    for (const std::uint64_t channel : {bits.field(19, 36), bits.field(37, 54)}) {
        const std::uint32_t khz = decode_frequency(channel);
        if (khz != 0 && !in_band(khz)) {
            return false;
        }
    }
    return true;
}

}  // namespace kivo::libdecode
