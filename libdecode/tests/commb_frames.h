// Builds Comm-B replies field by field for the register guessing tests.

#pragma once

// Builds Comm-B replies from MB fields, for the register guessing tests.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

#include <test_support/frame_from_hex.h>
#include "libdecode/mode_s_message.h"

namespace kivo::libdecode::testing {

// MB bits `first` to `last` (1-56, `first` most significant) hold `value`.
struct MbField {
    unsigned first;
    unsigned last;
    std::uint64_t value;
};

inline std::string mb_hex(std::initializer_list<MbField> fields) {
    std::uint64_t word = 0;  // MB bit 1 at bit 55
    for (const MbField& f : fields) {
        const unsigned width = f.last - f.first + 1;
        word |= (f.value & ((std::uint64_t{1} << width) - 1)) << (56 - f.last);
    }
    char text[15];
    std::snprintf(text, sizeof text, "%014llX", static_cast<unsigned long long>(word));
    return text;
}

// A DF21 reply (it carries no altitude) of aircraft 4840D6 with the given MB field.
inline ModeSMessage df21_reply(const std::string& mb, std::int32_t seconds) {
    return frame_from_hex("A8000000" + mb + "000000", seconds, 0x4840D6);
}

inline ModeSMessage df21_reply(std::initializer_list<MbField> fields, std::int32_t seconds) {
    return df21_reply(mb_hex(fields), seconds);
}

// An 11-bit angle field of sign and magnitude (90/512 degree steps) for 0 to 360 degrees.
inline std::uint64_t angle_field(double degrees) {
    return static_cast<std::uint64_t>(std::lround(degrees * 512.0 / 90.0)) & 0x7FF;
}

// Register 5,0 with the true track and, where not negative, the ground speed and the TAS (kt).
inline ModeSMessage track_and_turn(double true_track, int ground_speed, int tas,
                                   std::int32_t seconds) {
    std::uint64_t gs_status = ground_speed >= 0 ? 1 : 0;
    std::uint64_t tas_status = tas >= 0 ? 1 : 0;
    return df21_reply({{12, 12, 1},
                       {13, 23, angle_field(true_track)},
                       {24, 24, gs_status},
                       {25, 34, gs_status ? static_cast<std::uint64_t>(ground_speed / 2) : 0},
                       {46, 46, tas_status},
                       {47, 56, tas_status ? static_cast<std::uint64_t>(tas / 2) : 0}},
                      seconds);
}

// Register 6,0 with the magnetic heading, the IAS (kt) and, where not negative, the Mach
// number x 1000 (a multiple of 4).
inline ModeSMessage heading_and_speed(double heading, int ias, int mach_x1000,
                                      std::int32_t seconds) {
    std::uint64_t mach_status = mach_x1000 >= 0 ? 1 : 0;
    return df21_reply({{1, 1, 1},
                       {2, 12, angle_field(heading)},
                       {13, 13, 1},
                       {14, 23, static_cast<std::uint64_t>(ias)},
                       {24, 24, mach_status},
                       {25, 34, mach_status ? static_cast<std::uint64_t>(mach_x1000 / 4) : 0}},
                      seconds);
}

}  // namespace kivo::libdecode::testing
