// Accuracy and integrity figures an aircraft's extended squitters report.

#pragma once

// ADS-B accuracy and integrity figures (NIC, NACp, NACv, SIL and the rest).

#include <cstdint>

#include "libdecode/bit_reader.h"

namespace kivo::libdecode {

// ADS-B accuracy and integrity figures of an aircraft's latest extended squitter.
// 255 marks a figure as not set; a new record starts at version 0 with everything else unset.
struct ADSBAccuracy {
    static constexpr std::uint8_t kUnset = 255;

    std::uint8_t version = 0;
    std::uint8_t gva = kUnset;
    std::uint8_t nacp = kUnset;
    std::uint8_t nacv = kUnset;
    std::uint8_t nic = kUnset;
    std::uint8_t nic_baro = kUnset;
    std::uint8_t nic_supplement_a = kUnset;
    std::uint8_t nic_supplement_b = kUnset;
    std::uint8_t nic_supplement_c = kUnset;
    std::uint8_t sda = kUnset;
    std::uint8_t sil = kUnset;
    std::uint8_t sil_supplement = kUnset;
    std::uint8_t type_code = kUnset;
    std::uint8_t subtype_code = kUnset;

    ADSBAccuracy() = default;
    // Carries the two figures that persist from one squitter to the next; the rest start unset.
    ADSBAccuracy(std::uint8_t version_, std::uint8_t nic_supplement_a_)
        : version(version_), nic_supplement_a(nic_supplement_a_) {}

    static constexpr bool is_value_set(std::uint8_t value) { return value != kUnset; }

    // Fills the figures that one extended squitter carries; `cf` is the control field of a
    // DF18 frame (ignored for DF17), `me` reads the ME field. Frames other than DF17 and DF18
    // change nothing.
    void detect_accuracy(unsigned char df, unsigned char cf, unsigned char type_code,
                         const BitReader& me);
    void detect_subtype_code(unsigned char df, unsigned char cf, unsigned char type_code,
                             const BitReader& me);

    // One figure each, from `type_code`, `subtype_code` and `version` as they stand.
    void detect_ADSB_version(const BitReader& me);
    void detect_nacp(const BitReader& me);
    void detect_nacv(const BitReader& me);
    void detect_sil(const BitReader& me);
    void detect_sil_supplement_bit(const BitReader& me);
    void detect_gva(const BitReader& me);
    void detect_sda(const BitReader& me);
    void detect_nic_baro(const BitReader& me);
    void detect_nic_supplement_bit_v1(const BitReader& me);
    void detect_nic_supplement_bits_v2(const BitReader& me);
    void detect_nic_v0();
    void detect_nic_v1();
    void detect_nic_v2();
    void detect_nic();  // by `version`; versions above 2 leave it alone

private:
    bool is_operational_status() const;
    bool is_airborne_operational_status() const;
    bool is_target_state_and_status() const;
    void apply_nic_table(unsigned column);  // column = version 0, 1 or 2
    struct MeBits {
        unsigned short first;
        unsigned short last;
    };
    // A figure that versions 1 and 2 carry in target state and in operational status messages.
    void read_status_figure(std::uint8_t& figure, const BitReader& me, MeBits target_state_bits,
                            MeBits operational_status_bits) const;
};

}  // namespace kivo::libdecode
