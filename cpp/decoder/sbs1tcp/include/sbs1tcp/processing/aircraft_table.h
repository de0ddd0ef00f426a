// The shared table of heard aircraft and the lock rule between processing and MLAT threads.

#pragma once

#include <pthread.h>

#include <cstdint>

#include <libcommon/clock.h>
#include <libdecode/aircraft.h>
#include <sbs1tcp/mlat/mlat_sync_messages.h>
#include <sbs1tcp/processing/aircraft_map.h>

// The table of the aircraft the receiver hears, one record per address.
//
// Lock rule: only the processing thread adds or removes records, always under the write lock,
// and it also holds the write lock while it decodes a frame into a record, so the MLAT thread,
// which reads positions and altitudes under the read lock, never sees a record half updated.
// Records sit in fixed slots and stay where they are until the processing thread erases them,
// so that thread may keep a record pointer after releasing the lock. The time-reference flag and
// score are atomic: the MLAT thread writes them under the read lock and the processing thread
// reads the flag without the lock.
namespace kivo::decoder {

// A POSIX read-write lock that retries a read lock refused for EAGAIN and throws
// std::system_error on EDEADLK (or any other error).
class AircraftTableLock {
public:
    AircraftTableLock();
    ~AircraftTableLock();
    AircraftTableLock(const AircraftTableLock&) = delete;
    AircraftTableLock& operator=(const AircraftTableLock&) = delete;

    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    pthread_rwlock_t m_lock;
};

extern AircraftMap g_ac_map;
extern AircraftTableLock g_ac_map_mtx;
inline constexpr std::size_t g_ac_map_size = AircraftMap::kCapacity;
// For tests, while no thread uses the table.
void ClearAircraftTableForTest();

// What the MLAT helpers compare against: the table's time (the clock the positions are stamped
// on, see table_seconds) and the decoder's reference position.
struct TimeReferenceBasis {
    std::int64_t now_seconds = 0;
    double reference_lat = 0;
    double reference_lon = 0;
};

// Finds the record of an address, or makes one while the table holds fewer than g_ac_map_size
// records; null (with a line on standard error) when it is full. Takes the write lock itself.
// A new record's first_seen is the clock's steady time (the MLAT frame choice ages it on the
// same clock); the clock is read only for a new record or a refusal.
kivo::libdecode::sAircraft* get_acc_locked(AircraftMap& table, AircraftTableLock& lock,
                                           unsigned int address,
                                           const kivo::libcommon::Clock& clock);
// The same in g_ac_map.
kivo::libdecode::sAircraft* get_acc_locked(unsigned int address,
                                           const kivo::libcommon::Clock& clock);

// Up to n time-reference offers in descending score, the preferred address weighing 2000
// points more; clears every record's time-reference flag first. A candidate's position lies
// within 10 s of the basis's time, either way, and is scored by that distance. Read lock.
unsigned find_best_adsb_aircraft(unsigned int preferred, unsigned int n,
                                 mlat_message_sync_offer* out, const TimeReferenceBasis& basis);
// Up to n addresses fit to be time references, ascending, their positions within 10 s of
// `now_seconds` (the table's time) either way. Write lock.
unsigned find_syncable_adsb_aircraft(unsigned int* out, unsigned int n, std::int64_t now_seconds);
// Marks the records of the request's addresses as time references, after clearing every flag
// when clear_all is set. Write lock.
void mark_syncable_adsb(const mlat_message_sync_request* request, bool clear_all);

// The score find_best_adsb_aircraft gives a candidate; distance_nm from the reference position,
// age_seconds the position's distance from the table's time (never negative).
std::int32_t time_reference_score(const kivo::libdecode::sAircraft& aircraft, bool preferred,
                                  float distance_nm, std::int64_t age_seconds);

}  // namespace kivo::decoder
