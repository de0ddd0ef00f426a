#pragma once

#include <cstdint>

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
};

}  // namespace kivo::libdecode
