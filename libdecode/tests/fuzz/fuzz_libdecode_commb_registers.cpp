// Feeds arbitrary MB fields, seen against an arbitrary aircraft, through every Comm-B register
// decoder. Input: 7 bytes of MB field, then optionally a byte of "known" flags and the
// aircraft's values. Besides the sanitizers' checks, an accepted reply must decode to values
// that its register's own tests allow, and a decode must not depend on the previous one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <tuple>

#include "../bds_test_support.h"
#include "libdecode/bds_10.h"
#include "libdecode/bds_17.h"
#include "libdecode/bds_1c.h"
#include "libdecode/bds_20.h"
#include "libdecode/bds_21.h"
#include "libdecode/bds_25.h"
#include "libdecode/bds_30.h"
#include "libdecode/bds_40.h"
#include "libdecode/bds_41.h"
#include "libdecode/bds_43.h"
#include "libdecode/bds_44.h"
#include "libdecode/bds_45.h"
#include "libdecode/bds_48.h"
#include "libdecode/bds_50.h"
#include "libdecode/bds_60.h"

namespace {

using namespace kivo::libdecode;
using kivo::libdecode::testing::FakeAircraft;

// Traps instead of using assert(), so the checks also hold in builds with NDEBUG and the fuzzer
// sees a failure as a crash.
void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// A cursor over the unread bytes. It does not own them, so the fuzzer's buffer must outlive it.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    // T must be trivially copyable, since its bytes are copied in directly. When fewer bytes are
    // left than T needs, those are used and the others stay zero: an int32_t taken from one byte
    // fills only its first byte in memory. After that each take() returns zero.
    template <typename T>
    T take() {
        T value{};
        const std::size_t n = m_size < sizeof(T) ? m_size : sizeof(T);
        if (n > 0) {
            std::memcpy(&value, m_data, n);
        }
        m_data += n;
        m_size -= n;
        return value;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// Every value is taken before the flags are looked at, so a value keeps its offset in the input
// whichever flags are set. The full set is 1 + 4 + 2 + 4 + 2 = 13 bytes; with none left the flags
// are 0 and only a stale altitude of 0 is set.
FakeAircraft aircraft_from(Input& in) {
    const auto known = in.take<std::uint8_t>();
    FakeAircraft aircraft;
    const auto altitude = in.take<std::int32_t>();
    const auto speed = in.take<std::int16_t>();
    const auto vertical = in.take<std::int32_t>();
    // Reduced to 0.0 to 359.9 degrees, the range of a real track; altitude, speed and vertical
    // rate keep their full integer range.
    const auto track = static_cast<float>(in.take<std::uint16_t>() % 3600) / 10.0F;
    if (known & 0x01) {
        aircraft.position = {{52.0F, 4.0F}};
    }
    // The altitude is present either way; the flag only decides whether the decoders see it as
    // current or stale.
    if (known & 0x02) {
        aircraft.pressure_altitude = altitude;
    } else {
        aircraft.stale_pressure_altitude = altitude;
    }
    if (known & 0x04) {
        aircraft.ground_speed = speed;
    }
    if (known & 0x08) {
        aircraft.true_track = track;
    }
    if (known & 0x10) {
        aircraft.vertical_speed = vertical;
    }
    return aircraft;
}

// The check() overloads run only on accepted replies and state the bounds that acceptance
// promises. A register whose own limits are widened needs its overload here changed too.
void check(const BDS20& d) {
    require(d.get_callsign().size() <= 8);
}
void check(const BDS21& d) {
    require(d.get_registration().size() <= 7 && d.get_country_code().size() <= 2);
}
void check(const BDS41& d) {
    require(d.get_next_waypoint_name().size() >= 4 && d.get_next_waypoint_name().size() <= 9);
}
void check(const BDS40& d) {
    require(d.get_mcp_altitude() <= 50000 && d.get_fms_altitude() <= 50000);
    require(d.get_autopilot_flags() < 0x20);
}
void check(const BDS44& d) {
    require(d.get_fom_source() <= 4);
    require(d.get_wind_speed() <= 230 && d.get_wind_direction() < 360);
    // The temperature is optional within an accepted reply, so its range is tested only when
    // present.
    if (d.has_static_air_temperature()) {
        require(d.get_static_air_temperature() > -75.0F && d.get_static_air_temperature() < 80.0F);
    }
}
void check(const BDS45& d) {
    require(d.get_radio_height() <= 4000);
    require(d.get_microburst_hazard() == 0 && d.get_turbulence_hazard() <= 3);
}
void check(const BDS50& d) {
    require(d.get_roll() >= -45.0F && d.get_roll() <= 45.0F);
    require(d.get_true_track_angle() >= 0.0F && d.get_true_track_angle() < 360.0F);
    require(d.get_ground_speed() <= 630 && d.get_tas() <= 550);
    require(d.get_track_angle_rate() > -15.5F && d.get_track_angle_rate() < 15.5F);
}
void check(const BDS60& d) {
    require(d.get_magnetic_heading() >= 0.0F && d.get_magnetic_heading() < 360.0F);
    require(d.get_ias() <= 549 && d.get_mach() >= 0.0F && d.get_mach() < 1.0F);
    require(d.get_baro_vertical_rate() >= -8000 && d.get_baro_vertical_rate() <= 8000);
    require(d.get_inertial_vertical_rate() >= -8000 && d.get_inertial_vertical_rate() <= 8000);
}
// Overload resolution prefers the exact register type, so only registers without an overload of
// their own reach this base class version.
void check(const BDSInterface& /*registers without values*/) {}

// Decoders persist across inputs, as the guesser's candidates persist across replies.
std::tuple<BDS10, BDS17, BDS1C, BDS20, BDS21, BDS25, BDS30, BDS40, BDS41, BDS43, BDS44, BDS45,
           BDS48, BDS50, BDS60>
    g_registers;
// Starts at 0, so the first input is compared after decoding an all-zero field.
std::uint64_t g_previous_mb = 0;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < BitwiseUtils::kMbFieldBytes) {
        return 0;
    }
    std::array<std::uint8_t, BitwiseUtils::kMbFieldBytes> field{};
    std::memcpy(field.data(), data, field.size());
    const std::uint64_t mb = BitwiseUtils::mb_field_as_uint64(field);
    Input rest(data + field.size(), size - field.size());
    const FakeAircraft aircraft = aircraft_from(rest);

    // The fold over the comma operator runs the whole sequence on one decoder after another, each
    // with its concrete type, which lets check() pick its overload at compile time.
    std::apply(
        [&](auto&... decoder) {
            (
                [&](auto& d) {
                    d.clear();
                    const bool accepted = d.try_decode(mb, aircraft);
                    if (accepted) {
                        // Must come before the next clear(), as the getters read what this decode
                        // stored.
                        check(d);
                    }
                    // The same reply again, after another one: the same answer.
                    d.clear();
                    // The result does not matter here; the call only leaves another reply's state
                    // behind for clear() to remove.
                    d.try_decode(g_previous_mb, aircraft);
                    d.clear();
                    // Only acceptance is compared, not the decoded values. A difference means
                    // state survived clear().
                    require(d.try_decode(mb, aircraft) == accepted);
                }(decoder),
                ...);
        },
        g_registers);
    // Stored after all decoders have run, so each of them saw the same previous field.
    g_previous_mb = mb;
    return 0;
}
