#pragma once

// Helpers for the Comm-B register tests and the register fuzzer.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>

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

constexpr std::uint8_t hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return static_cast<std::uint8_t>(c - '0');
    }
    if (c >= 'a' && c <= 'f') {
        return static_cast<std::uint8_t>(c - 'a' + 10);
    }
    return static_cast<std::uint8_t>(c - 'A' + 10);
}

template <std::size_t N>
constexpr std::array<std::uint8_t, N> bytes_from_hex(std::string_view hex) {
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N && 2 * i + 1 < hex.size(); ++i) {
        bytes[i] =
            static_cast<std::uint8_t>(hex_digit(hex[2 * i]) << 4 | hex_digit(hex[2 * i + 1]));
    }
    return bytes;
}

// The MB word of an MB field written as 14 hex digits.
constexpr std::uint64_t mb_word(std::string_view mb_hex) {
    const auto mb = bytes_from_hex<BitwiseUtils::kMbFieldBytes>(mb_hex);
    return BitwiseUtils::mb_field_as_uint64(mb);
}

// The MB word of a whole 112-bit frame written as 28 hex digits.
inline std::uint64_t frame_mb_word(std::string_view frame_hex) {
    const auto frame = bytes_from_hex<14>(frame_hex);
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
