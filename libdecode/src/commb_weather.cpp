// Derives outside air temperature and wind from an aircraft's reported speeds and track.

#include <cmath>
#include <cstdlib>
#include <numbers>

#include "libdecode/bds_44.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {

using aircraft_bit::mask;

// The newest sample counts when at least three of the newest five lie within `tolerance` of
// it and within `window_ns` of the current frame.
template <std::size_t N>
bool recent_samples_agree(const sSampleRing<std::int32_t, N>& ring, std::int32_t tolerance,
                          std::int64_t window_ns, std::int64_t now_ns) {
    constexpr std::uint32_t kMinPushes = 3;
    constexpr int kAgreeing = 3;
    if (ring.pushes < kMinPushes) {
        return false;
    }
    const std::int64_t newest = ring.nth_newest(0).value;
    int agreeing = 0;
    for (std::size_t k = 0; k < ring.filled(); ++k) {
        const auto& sample = ring.nth_newest(k);
        if (std::abs(sample.value - newest) <= tolerance && now_ns - sample.time <= window_ns) {
            ++agreeing;
        }
    }
    return agreeing >= kAgreeing;
}

constexpr float kRadiansPerDegree = std::numbers::pi_v<float> / 180.0F;

}  // namespace

void cModeS::calculateOAT(sAircraft& aircraft) const {
    constexpr std::int32_t kTasTolerance = 5;   // kt
    constexpr std::int32_t kMachTolerance = 5;  // Mach x 1000
    constexpr std::int64_t kTasWindowNs = seconds_to_ns(15);
    constexpr std::int64_t kMachWindowNs = seconds_to_ns(30);
    // Speed of sound a = 38.96 x sqrt(T in kelvin) kt; TAS / Mach gives a.
    constexpr double kKnotsPerRootKelvin = 38.96;
    constexpr double kZeroCelsius = static_cast<double>(273.15F);
    constexpr double kColdestOat = -70.0;  // C
    constexpr double kWarmestOat = 52.0;   // C

    const std::int64_t now_ns = seconds_to_ns(current_time);
    if (!recent_samples_agree(aircraft.tas_history, kTasTolerance, kTasWindowNs, now_ns) ||
        !recent_samples_agree(aircraft.mach_history, kMachTolerance, kMachWindowNs, now_ns) ||
        aircraft.on_ground) {
        return;
    }
    const std::int32_t mach_x1000 = aircraft.mach_history.nth_newest(0).value;
    if (mach_x1000 <= 0) {
        return;  // a Mach of 0 gives no speed of sound
    }
    const std::int32_t tas = aircraft.tas_history.nth_newest(0).value;
    const auto a =
        static_cast<double>(static_cast<float>(tas * 1000.0 / kKnotsPerRootKelvin / mach_x1000));
    const double oat = std::floor(a * a - kZeroCelsius + 0.5);
    if (!(oat >= kColdestOat && oat <= kWarmestOat)) {
        return;
    }
    aircraft.oat_history.push(static_cast<std::int32_t>(oat), now_ns);
    aircraft.updated |= mask(aircraft_bit::oat);
}

void cModeS::calculateWind(sAircraft& aircraft) const {
    const auto* ground_speed = aircraft.ground_speed_history.newest();
    const auto* tas_sample = aircraft.tas_history.newest();
    if (ground_speed == nullptr || tas_sample == nullptr) {
        return;
    }
    // Mathematical angles (counter-clockwise from east) of the ground and the air velocity.
    const auto track_angle = static_cast<float>(90.0 - aircraft.true_track) * kRadiansPerDegree;
    const auto heading_angle =
        static_cast<float>(90.0 - double{aircraft.heading}) * kRadiansPerDegree;
    const auto gs = static_cast<float>(static_cast<std::uint16_t>(ground_speed->value));
    const auto tas = static_cast<float>(tas_sample->value);

    // The wind vector: where the air moves to, over ground.
    const float x = std::cos(track_angle) * gs - std::cos(heading_angle) * tas;
    const float y = std::sin(track_angle) * gs - std::sin(heading_angle) * tas;
    const float speed = std::round(std::sqrt(x * x + y * y));
    if (speed <= 0.0F || !BDS44::validateWindspeed(static_cast<int>(speed), aircraft.altitude)) {
        return;
    }
    // Wind is named by where it comes from: the compass bearing of the opposite vector.
    const float from = 270.0F - std::atan2(y, x) / kRadiansPerDegree;
    aircraft.wind_direction =
        static_cast<std::uint16_t>(static_cast<std::uint16_t>(std::round(from)) % 360);
    aircraft.wind_speed = static_cast<std::uint16_t>(speed);
    aircraft.updated |= mask(aircraft_bit::wind);
}

}  // namespace kivo::libdecode
