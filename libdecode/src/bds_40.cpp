// Tests and reads selected vertical intention replies (register 4,0).

#include "libdecode/bds_40.h"

#include "bds_bits.h"

namespace kivo::libdecode {
namespace {

using bds_detail::GovernedField;

// Each entry holds a status bit, then the first and last bit of the value it governs.
constexpr GovernedField kFields[] = {
    {1, 2, 13},    // MCP/FCU selected altitude
    {14, 15, 26},  // FMS selected altitude
    {27, 28, 39},  // barometric pressure setting
    {48, 49, 51},  // MCP/FCU mode bits
    {54, 55, 56},  // target altitude source
};

constexpr std::uint16_t kHighestSelectedAltitude = 50000;  // ft
constexpr float kLowestPressureSetting = 800.0F;           // mb
constexpr float kHighestPressureSetting = 1209.5F;         // mb

// Twelve bits in steps of 16 ft reach at most 4095 * 16 = 65520, which still fits 16 bits; the
// 50000 ft limit is met at raw 3125.
constexpr std::uint16_t selected_altitude(const bds_detail::MbBits& bits, unsigned first) {
    return static_cast<std::uint16_t>(bits.field(first, first + 11) * 16);
}

}  // namespace

// The layout is tested before any value is stored. After that only fields with a set status bit
// are written, and a range failure returns with the earlier ones already set, so clear() has to
// run before the object takes another reply.
bool BDS40::try_decode(std::uint64_t mb, const BDSAircraftDataProvider& /*aircraft*/) {
    const bds_detail::MbBits bits(mb);
    if (!bds_detail::fields_follow_status(bits, kFields)) {
        return false;
    }
    const bool reserved_empty = bits.empty(40, 47) && bits.empty(52, 53);
    if (!reserved_empty || !bds_detail::any_status_set(bits, kFields)) {
        return false;
    }
    if (bits.bit(1)) {
        m_mcp_altitude = selected_altitude(bits, 2);
        if (*m_mcp_altitude > kHighestSelectedAltitude) {
            return false;
        }
    }
    if (bits.bit(14)) {
        m_fms_altitude = selected_altitude(bits, 15);
        if (*m_fms_altitude > kHighestSelectedAltitude) {
            return false;
        }
    }
    if (bits.bit(27)) {
        // Raw 0 to 4095 maps to 800.0 to 1209.5 mb in steps of 0.1; raw 2132, for example, gives
        // 1013.2.
        m_barometric_pressure_setting =
            static_cast<float>(static_cast<double>(bits.field(28, 39)) * 0.1 + 800.0);
        if (*m_barometric_pressure_setting < kLowestPressureSetting ||
            *m_barometric_pressure_setting > kHighestPressureSetting) {
            return false;
        }
    }
    if (bits.bit(48)) {
        m_mode_flags = static_cast<std::uint8_t>((bits.bit(49) ? kVnavFlag : 0) |
                                                 (bits.bit(50) ? kAltitudeHoldFlag : 0) |
                                                 (bits.bit(51) ? kApproachFlag : 0));
    }
    if (bits.bit(54)) {
        m_target_altitude_source = static_cast<TargetAltitudeSource>(bits.field(55, 56));
    }
    return true;
}

void BDS40::clear() {
    m_mcp_altitude.reset();
    m_fms_altitude.reset();
    m_barometric_pressure_setting.reset();
    m_mode_flags.reset();
    m_target_altitude_source.reset();
}

// Joins the mode flags with the target altitude source, shifted by kTargetSourceShift. Missing
// mode bits count as 0, so the result does not tell modes that were not reported from modes that
// are all off.
std::uint8_t BDS40::get_autopilot_flags() const {
    return static_cast<std::uint8_t>(
        m_mode_flags.value_or(0) |
        (static_cast<std::uint8_t>(get_target_altitude_source()) << kTargetSourceShift));
}

}  // namespace kivo::libdecode
