// Lookup, insertion and purge of aircraft records under the table's lock.

#include <sbs1tcp/processing/aircraft_table.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>
#include <vector>

#include <libdecode/distance.h>
#include <sbs1tcp/daemon/throttled_count.h>

namespace kivo::decoder {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

AircraftMap g_ac_map;
AircraftTableLock g_ac_map_mtx;

void ClearAircraftTableForTest() {
    g_ac_map.clear();
}

namespace {

constexpr std::int64_t kMaxPositionAgeSeconds = 10;
constexpr std::uint8_t kMinNic = 8;
constexpr std::int32_t kMinSyncableAltitude = 2000;
constexpr std::int32_t kPreferredBonus = 2000;
constexpr std::int32_t kGnssBonus = 100;

// Frames refused by the full table, reported at most once a minute; under the table's lock.
ThrottledCount g_full_table_refusals{std::chrono::minutes(1)};

// The pthread calls return their error code and do not set errno, so the result itself goes into
// the exception.
void check(int result) {
    if (result != 0) {
        throw std::system_error(result, std::generic_category(), "aircraft table lock");
    }
}

// How far the record's position lies from the table's time, either way: a position stamped
// ahead of it (a receiver's clock set back, or a stamp of a clock the table has left) is no
// fresher than one just received.
std::int64_t position_age(const sAircraft& aircraft, std::int64_t now_seconds) {
    const std::int64_t age = now_seconds - std::int64_t{aircraft.position_time.tv_sec};
    return age < 0 ? -age : age;
}

// Needs a valid position, a nic of at least 8 and a stamp within ten seconds either way: a
// position stamped 100 is fresh while the table's time is 90 to 110.
bool fresh_position(const sAircraft& aircraft, std::int64_t now_seconds) {
    return (aircraft.valid & bit::mask(bit::position)) != 0 &&
           position_age(aircraft, now_seconds) <= kMaxPositionAgeSeconds && aircraft.nic >= kMinNic;
}

}  // namespace

AircraftTableLock::AircraftTableLock() {
    check(pthread_rwlock_init(&m_lock, nullptr));
}

AircraftTableLock::~AircraftTableLock() {
    pthread_rwlock_destroy(&m_lock);
}

void AircraftTableLock::lock() {
    check(pthread_rwlock_wrlock(&m_lock));
}

void AircraftTableLock::unlock() {
    pthread_rwlock_unlock(&m_lock);
}

void AircraftTableLock::lock_shared() {
    int result = 0;
    // EAGAIN means that the lock has as many readers as it can count, so the call is repeated
    // until one leaves; other errors throw.
    while ((result = pthread_rwlock_rdlock(&m_lock)) == EAGAIN) {
    }
    check(result);
}

void AircraftTableLock::unlock_shared() {
    pthread_rwlock_unlock(&m_lock);
}

// Finds or creates the record of an address, and returns null when the table is full. The lock is
// released on return while the pointer lives on, so a caller must take the lock again before
// changing the record and must drop the pointer once the record is erased.
sAircraft* get_acc_locked(AircraftMap& table, AircraftTableLock& lock, unsigned int address,
                          const kivo::libcommon::Clock& clock) {
    const std::unique_lock held(lock);
    if (const auto it = table.find(address); it != table.end()) {
        return &it->second;
    }
    // Only new addresses are refused, as known ones have returned above. This limit is separate
    // from AircraftMap::kCapacity; if that is reached first, try_emplace throws instead.
    if (table.size() >= g_ac_map_size) {
        // Every frame of every aircraft beyond the limit lands here: thousands a second.
        if (const auto refused = g_full_table_refusals.add(clock.steady_now())) {
            // A single refused frame gives the plain message, while 250 of them add " (250 frames
            // refused)".
            const std::string count =
                refused > 1 ? " (" + std::to_string(refused) + " frames refused)" : "";
            std::fprintf(stderr,
                         "AC Map is gull (%u), consider increasing map size with --map-size NNNN"
                         "%s\n",
                         static_cast<unsigned>(table.size()), count.c_str());
        }
        return nullptr;
    }
    sAircraft& aircraft = table.try_emplace(address).first->second;
    // Zero marks a record not filled in yet, so address and first_seen are set once. The frame
    // processor turns address 0 away before it gets here.
    if (aircraft.address == 0) {
        aircraft.address = address;
        aircraft.first_seen = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  clock.steady_now().time_since_epoch())
                                  .count();
    }
    return &aircraft;
}

sAircraft* get_acc_locked(unsigned int address, const kivo::libcommon::Clock& clock) {
    return get_acc_locked(g_ac_map, g_ac_map_mtx, address, clock);
}

// Rates an aircraft as a time reference, higher being better. For altitude 35000, nic 9,
// preferred, no GNSS fields, 50.7 nm and age 3: the altitude gives 350, the nic a tenth more, 35,
// the preference 2000, the distance takes off 5 * 50 = 250 and the age adds 10 * 7 = 70, which
// makes 2205. Callers pass only fresh positions, so neither the nic weight nor the age term goes
// below zero.
std::int32_t time_reference_score(const sAircraft& aircraft, bool preferred, float distance_nm,
                                  std::int64_t age_seconds) {
    const std::int32_t a = aircraft.altitude / 100;
    const float nic_weight = static_cast<float>(aircraft.nic - 8) / 10.0F;
    std::int32_t score = a + static_cast<std::int32_t>(nic_weight * static_cast<float>(a));
    if (preferred) {
        score += kPreferredBonus;
    }
    // Either field earns the bonus, and having both does not double it.
    if ((aircraft.valid & (bit::mask(bit::gnss_baro_difference) | bit::mask(bit::gnss_altitude))) !=
        0) {
        score += kGnssBonus;
    }
    score -= 5 * static_cast<std::int32_t>(std::trunc(distance_nm));
    score += 10 * static_cast<std::int32_t>(kMaxPositionAgeSeconds - age_seconds);
    return score;
}

// Writes the n best candidates to out, best first, and returns how many there were. The caller
// must give room for n entries and read only the returned number.
unsigned find_best_adsb_aircraft(unsigned int preferred, unsigned int n,
                                 mlat_message_sync_offer* out, const TimeReferenceBasis& basis) {
    std::shared_lock lock(g_ac_map_mtx);
    std::vector<const sAircraft*> candidates;
    for (auto& [address, aircraft] : g_ac_map) {
        // The mark is taken off each record, candidate or not; mark_syncable_adsb puts it back on
        // those that are asked for.
        aircraft.time_reference = false;
        if (!fresh_position(aircraft, basis.now_seconds) || aircraft.on_ground != 0) {
            continue;
        }
        // The distance function takes the two latitudes and the difference of the longitudes.
        const float distance = kivo::libdecode::util_calculate_distance<float>(
            static_cast<float>(basis.reference_lat), static_cast<float>(aircraft.lat),
            static_cast<float>(aircraft.lon - basis.reference_lon));
        aircraft.time_reference_score = time_reference_score(
            aircraft, address == preferred, distance, position_age(aircraft, basis.now_seconds));
        candidates.push_back(&aircraft);
    }
    std::sort(candidates.begin(), candidates.end(), [](const sAircraft* a, const sAircraft* b) {
        return a->time_reference_score.load() > b->time_reference_score.load();
    });
    const unsigned count = std::min<std::size_t>(n, candidates.size());
    for (unsigned i = 0; i < count; ++i) {
        const sAircraft& aircraft = *candidates[i];
        mlat_message_sync_offer& offer = out[i];
        offer.address = aircraft.address;
        offer.lat = aircraft.lat;
        offer.lon = aircraft.lon;
        offer.altitude = aircraft.altitude;
        offer.gnss_altitude = aircraft.gnss_altitude;
        offer.gnss_baro_difference = aircraft.gnss_baro_difference;
        // Without a setting in the record, the offer keeps whatever the caller had in this field.
        if (aircraft.baro_setting.latest) {
            offer.baro_setting = *aircraft.baro_setting.latest;
        }
    }
    return count;
}

// Takes the first n aircraft that qualify in the order of the table's slots, without ranking them.
// The caller must give room for n addresses.
unsigned find_syncable_adsb_aircraft(unsigned int* out, unsigned int n, std::int64_t now_seconds) {
    std::unique_lock lock(g_ac_map_mtx);
    unsigned count = 0;
    for (const auto& [address, aircraft] : g_ac_map) {
        if (count >= n) {
            break;
        }
        if (fresh_position(aircraft, now_seconds) && aircraft.altitude >= kMinSyncableAltitude) {
            out[count++] = address;
        }
    }
    // Slot order depends on which slots were reused, so the addresses are sorted to give a steady
    // order.
    std::sort(out, out + count);
    return count;
}

void mark_syncable_adsb(const mlat_message_sync_request* request, bool clear_all) {
    std::unique_lock lock(g_ac_map_mtx);
    // Clearing and marking happen under one hold of the lock, so no other holder sees the table
    // with the old marks gone and the new ones not yet set. A null request with clear_all just
    // clears.
    if (clear_all) {
        for (auto& entry : g_ac_map) {
            entry.second.time_reference = false;
        }
    }
    if (request == nullptr) {
        return;
    }
    for (const std::uint32_t address : request->addresses) {
        // An address that has left the table is passed over, not inserted.
        const auto it = g_ac_map.find(address);
        if (it != g_ac_map.end()) {
            it->second.time_reference = true;
        }
    }
}

}  // namespace kivo::decoder
