// The airport list that tells how close a surface position lies to an airport.

#include "libdecode/distance.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {

namespace {
constexpr float kNoAirportNm = 99'999.0f;
// A distance below this is near enough: the search stops there.
constexpr float kCloseEnoughNm = 2.0f;
}  // namespace

bool cModeS::addAirport(double lat, double lon) {
    const std::lock_guard lock(m_airports_mutex);
    if (airports_committed.load(std::memory_order_relaxed)) {
        return false;
    }
    airports.push_back({lat, lon});
    return true;
}

bool cModeS::commitAirports() {
    const std::lock_guard lock(m_airports_mutex);
    if (airports_committed.load(std::memory_order_relaxed)) {
        return false;
    }
    // Publishes the finished list to the decoding thread.
    airports_committed.store(true, std::memory_order_release);
    return true;
}

double cModeS::getClosestAptDistanceNm(double lat, double lon) const {
    if (!airports_committed.load(std::memory_order_acquire)) {
        return kNoAirportNm;
    }
    float best = kNoAirportNm;
    for (const auto& airport : airports) {
        const auto d =
            static_cast<float>(util_calculate_distance(lat, airport.lat, airport.lon - lon));
        if (d < best) {
            if (d < kCloseEnoughNm) {
                return d;
            }
            best = d;
        }
    }
    return best;
}

}  // namespace kivo::libdecode
