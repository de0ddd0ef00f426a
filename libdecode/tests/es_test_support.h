// Builds extended squitters and CPR-encodes positions for the decoder tests.

#pragma once

// Builds extended squitters field by field, and CPR-encodes positions for them.

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "libdecode/cpr.h"
#include "libdecode/mode_s_message.h"

namespace kivo::libdecode::testing {

// A DF17/DF18 frame whose ME field is written by ME bit numbers (1 to 56). Parity is left 0:
// the decoder does not check it.
class SquitterBuilder {
public:
    explicit SquitterBuilder(std::uint32_t address = 0x4840D6, unsigned df = 17, unsigned cf = 5) {
        m_frame[0] = static_cast<std::uint8_t>(df << 3 | (cf & 7));
        m_frame[1] = static_cast<std::uint8_t>(address >> 16);
        m_frame[2] = static_cast<std::uint8_t>(address >> 8);
        m_frame[3] = static_cast<std::uint8_t>(address);
    }

    // Writes `value` into ME bits first..last, `first` most significant.
    SquitterBuilder& set(unsigned first, unsigned last, std::uint64_t value) {
        for (unsigned n = last + 1; n-- > first; value >>= 1) {
            const unsigned byte = 4 + (n - 1) / 8;
            const auto bit = static_cast<std::uint8_t>(0x80u >> ((n - 1) % 8));
            m_frame[byte] =
                static_cast<std::uint8_t>((value & 1) ? m_frame[byte] | bit : m_frame[byte] & ~bit);
        }
        return *this;
    }
    SquitterBuilder& type_code(unsigned tc) { return set(1, 5, tc); }

    ModeSMessage message(std::uint32_t seconds) const {
        ModeSMessage m{};
        m.set_frame(m_frame, 14, 0);
        m.receive_time.tv_sec = seconds;
        return m;
    }

private:
    std::uint8_t m_frame[14]{};
};

struct CprValues {
    int lat;
    int lon;
};

// The standard's CPR encoding (17 bits) of a position, for test frames.
inline CprValues cpr_encode(double lat, double lon, CPR::Type type, bool surface) {
    const double span = surface ? 90.0 : 360.0;
    const int odd = static_cast<int>(type);
    const auto mod = [](double a, double b) { return a - b * std::floor(a / b); };
    const double dlat = span / (60 - odd);
    const double yz = std::floor(131072 * mod(lat, dlat) / dlat + 0.5);
    const double rlat = dlat * (yz / 131072 + std::floor(lat / dlat));
    const int ni = std::max(cpr_nl(rlat) - odd, 1);
    const double dlon = span / ni;
    const double xz = std::floor(131072 * mod(lon, dlon) / dlon + 0.5);
    return {static_cast<int>(mod(yz, 131072)), static_cast<int>(mod(xz, 131072))};
}

// An airborne (type code 11, 38000 ft) or surface (type code 6) position frame.
inline ModeSMessage position_frame(double lat, double lon, CPR::Type type, bool surface,
                                   std::uint32_t seconds, std::uint32_t address = 0x4840D6,
                                   unsigned tc = 0) {
    const CprValues v = cpr_encode(lat, lon, type, surface);
    SquitterBuilder b(address);
    b.type_code(tc != 0 ? tc : (surface ? 6 : 11));
    if (!surface) {
        b.set(9, 20, 0xC38);  // 38000 ft, Q bit set
    }
    b.set(22, 22, static_cast<unsigned>(type)).set(23, 39, v.lat).set(40, 56, v.lon);
    return b.message(seconds);
}

}  // namespace kivo::libdecode::testing
