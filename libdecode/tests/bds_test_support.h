// Fake aircraft and MB words from hex for the Comm-B register tests.

#pragma once

// Helpers for the Comm-B register tests and the register fuzzer.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <test_support/frame_from_hex.h>
#include "libdecode/bds_interface.h"
#include "libdecode/bitwise_utils.h"

namespace kivo::libdecode::testing {

// What earlier frames told about the aircraft; an empty optional is "not known".
struct FakeAircraft final : BDSAircraftDataProvider {
    std::optional<std::array<float, 2>> position;  // latitude, longitude
    std::optional<int> pressure_altitude;
    std::optional<int> gps_altitude;
    std::optional<float> true_track;
    std::optional<int> ground_speed;
    std::optional<int> vertical_speed;
    // What get_pressure_altitude() reads while has_pressure_altitude() is false: the record's
    // field still holds a value then.
    int stale_pressure_altitude = 0;

    bool has_position() const override { return position.has_value(); }
    bool has_pressure_altitude() const override { return pressure_altitude.has_value(); }
    bool has_gps_altitude() const override { return gps_altitude.has_value(); }
    bool has_true_track() const override { return true_track.has_value(); }
    bool has_ground_speed() const override { return ground_speed.has_value(); }
    bool has_vertical_speed() const override { return vertical_speed.has_value(); }
    float get_latitude() const override { return position ? (*position)[0] : 0.0F; }
    float get_longitude() const override { return position ? (*position)[1] : 0.0F; }
    int get_pressure_altitude() const override {
        return pressure_altitude.value_or(stale_pressure_altitude);
    }
    int get_ground_speed() const override { return ground_speed.value_or(0); }
    int get_gps_altitude() const override { return gps_altitude.value_or(0); }
    float get_true_track() const override { return true_track.value_or(0.0F); }
    int get_vertical_speed() const override { return vertical_speed.value_or(0); }
};

// The bytes of `hex`, which must hold exactly `count` bytes.
inline std::vector<std::uint8_t> bytes_from_hex(std::string_view hex, std::size_t count) {
    auto bytes = bytes_from_hex(hex);
    if (bytes.size() != count) {
        throw std::invalid_argument("'" + std::string(hex) + "' is not " + std::to_string(count) +
                                    " bytes");
    }
    return bytes;
}

// The MB word of an MB field written as 14 hex digits.
inline std::uint64_t mb_word(std::string_view mb_hex) {
    const auto mb = bytes_from_hex(mb_hex, BitwiseUtils::kMbFieldBytes);
    return BitwiseUtils::mb_field_as_uint64(
        std::span<const std::uint8_t, BitwiseUtils::kMbFieldBytes>(mb.data(), mb.size()));
}

// The MB word of a whole 112-bit frame written as 28 hex digits.
inline std::uint64_t frame_mb_word(std::string_view frame_hex) {
    const auto frame = bytes_from_hex(frame_hex, 14);
    return BitwiseUtils::mode_s_message_as_uint64(frame.data());
}

// Runs one decoder the way the guesser does.
inline bool accepts(BDSInterface& decoder, std::uint64_t mb, const FakeAircraft& aircraft = {}) {
    decoder.clear();
    return decoder.try_decode(mb, aircraft);
}

// One MB field and whether a register accepts it.
struct AcceptanceCase {
    const char* mb;  // 14 hex digits
    bool accepted;
    const char* what;
};

}  // namespace kivo::libdecode::testing
