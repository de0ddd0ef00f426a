// The approved-aircraft list and the frame batches sent to the MLAT server.

#include <sbs1tcp/mlat/mlat_push.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

namespace kivo::decoder::mlat {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using std::chrono::steady_clock;

constexpr std::int64_t kRecentPosition = 300;       // seconds
constexpr std::chrono::seconds kYoungAircraft{30};  // sent without approval
constexpr std::uint8_t kGpsTimestampKind = 20;
constexpr std::uint8_t kMinSyncNic = 8;

// The lowest address bit picks even or odd minutes and the next two bits pick a quarter of that
// minute, so an address gets one 15-second window in every two minutes. Address bits 101 at second
// 100 match: minute 1 is odd, and second 40 lies in quarter 2.
bool verification_slot(std::uint32_t address, std::uint32_t tods) {
    return (address & 1) == ((tods / 60) & 1) && ((address >> 1) & 3) == (tods % 60) / 15;
}

// Each aircraft's frames go only in alternate periods of 2^r seconds.
bool reduced_away(std::uint32_t address, std::uint32_t tods, unsigned r) {
    // Level 0 turns the reduction off. With r = 2 an even address passes in seconds 0 to 3, is
    // held back in 4 to 7 and passes again from 8.
    return r != 0 && (address & 1) != ((tods >> r) & 1);
}

}  // namespace

// Room for every aircraft of a full table from the start, so the processing thread never
// waits for a rehash under the list's lock.
ApprovedAircraftList::ApprovedAircraftList() {
    m_map.reserve(AircraftMap::kCapacity);
}

bool ApprovedAircraftList::note_and_check(std::uint32_t address, bool recent_position,
                                          std::uint8_t nic, std::int64_t time) {
    const std::lock_guard lock(m_sync);
    return note_and_check_locked(address, recent_position, nic, time);
}

// The caller must hold m_sync. The sighting is stored whatever the answer, because local_list
// builds the server's list from these entries. An entry created by this very call counts as not
// approved.
bool ApprovedAircraftList::note_and_check_locked(std::uint32_t address, bool recent_position,
                                                 std::uint8_t nic, std::int64_t time) {
    const auto [it, created] = m_map.try_emplace(address);
    sAircraftInstance& entry = it->second;
    entry.recent_position = recent_position;
    // A nic of 0 keeps the last value known for the aircraft instead of overwriting it.
    if (nic != 0) {
        entry.nic = nic;
    }
    entry.last_seen = time;
    return !created && entry.approved_until >= time;
}

void ApprovedAircraftList::approve(std::span<const std::uint32_t> addresses, std::int64_t now) {
    const std::lock_guard lock(m_sync);
    // Addresses past kMaxListed are ignored. An address not yet in the map gets an entry here, so
    // an approval may come before the first sighting. A repeated approval restarts the period from
    // now; it does not add to it.
    for (const std::uint32_t address : addresses.first(std::min(addresses.size(), kMaxListed))) {
        m_map[address].approved_until = now + kApproval;
    }
}

// One walk both builds the list and tidies the map. Entries seen within kListed are reported,
// older ones stay unreported, and an entry goes once its approval has run out and it has not been
// seen for longer than kForgotten.
std::vector<std::uint32_t> ApprovedAircraftList::local_list(std::int64_t now) {
    const std::lock_guard lock(m_sync);
    std::vector<std::uint32_t> entries;
    for (auto it = m_map.begin(); it != m_map.end();) {
        const sAircraftInstance& a = it->second;
        if (a.last_seen >= now - kListed) {
            // Recent aircraft beyond the limit stay in the map and are merely left out of this
            // list.
            if (entries.size() < kMaxListed) {
                entries.push_back(local_list_entry(it->first, a.recent_position, a.nic));
            }
        } else if (a.approved_until < now && a.last_seen < now - kForgotten) {
            // The iterator moves on before its entry is erased, and the continue skips the
            // increment at the end of the loop.
            m_map.erase(it++);
            continue;
        }
        ++it;
    }
    return entries;
}

// Returns a copy, so the caller can go on using it after the lock is released.
std::optional<sAircraftInstance> ApprovedAircraftList::find(std::uint32_t address) {
    const std::lock_guard lock(m_sync);
    const auto it = m_map.find(address);
    if (it == m_map.end()) {
        return std::nullopt;
    }
    return it->second;
}

void ApprovedAircraftList::clear() {
    const std::lock_guard lock(m_sync);
    m_map.clear();
    // Clearing a large table gives its storage back.
    m_map.reserve(AircraftMap::kCapacity);
}

// The lock is taken at the first check that needs the list and then kept for later frames of the
// same pass. While it is held, this thread must not call the list's own locking methods, which
// would lock m_sync again.
bool ApprovedListPass::note_and_check(std::uint32_t address, bool recent_position, std::uint8_t nic,
                                      std::int64_t time) {
    if (!m_held) {
        m_list.m_sync.lock();
        m_held = true;
    }
    return m_list.note_and_check_locked(address, recent_position, nic, time);
}

// May be called when nothing is held. A later check simply takes the lock again.
void ApprovedListPass::release() {
    if (m_held) {
        m_held = false;
        m_list.m_sync.unlock();
    }
}

FrameVerdict choose_frame(const kivo::libdecode::sAircraft& record,
                          const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                          steady_clock::time_point steady_now, const PushSettings& settings,
                          ApprovedAircraftList& approved) {
    ApprovedListPass pass(approved);
    return choose_frame(record, frame, times, steady_now, settings, pass);
}

FrameVerdict choose_frame(const kivo::libdecode::sAircraft& record,
                          const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                          steady_clock::time_point steady_now, const PushSettings& settings,
                          ApprovedListPass& approved) {
    const bool has_altitude =
        (record.valid & (bit::mask(bit::altitude) | bit::mask(bit::altitude_reply))) != 0;
    const bool gps_stamped =
        frame.timestamp_kind == kGpsTimestampKind &&
        frame.timestamp_source == kivo::libdecode::e_timestamp_source_t::GPS_VALIDATED;
    // These frames get the default verdict before the approved list is touched, so they leave no
    // sighting in it.
    if (!settings.ready || !has_altitude || !(settings.without_gps || gps_stamped) ||
        record.address > 0xFFFFFFu || frame.get_df() == 18) {
        return {};
    }
    FrameVerdict verdict;
    verdict.sync_candidate = record.time_reference.load() &&
                             (record.updated & bit::mask(bit::position)) != 0 &&
                             record.nic >= kMinSyncNic && record.on_ground == 0;
    // On the clock the position was stamped on, either way: the program clock may lie far from
    // a receiver's time that stamps the frames.
    const std::int64_t position_age = times.table - std::int64_t{record.position_time.tv_sec};
    // Both ends are open: an age of 299 seconds counts as recent, 300 does not, and neither does a
    // position stamped 300 seconds ahead.
    const bool recent_position = record.had_position != 0 && position_age < kRecentPosition &&
                                 position_age > -kRecentPosition;

    // Young by the processing thread's clock, which stamped both times.
    const std::int64_t born = std::max(record.first_seen, record.on_ground_since);
    // The later of the two times counts, so a newer on_ground_since starts the 30 seconds again.
    const auto age = steady_now.time_since_epoch() - std::chrono::nanoseconds(born);
    const std::uint32_t address = record.address;
    const std::uint32_t tods = frame.seconds_of_day;
    bool add = age <= kYoungAircraft;
    if (!add) {
        if (settings.adsb_verify && verification_slot(address, tods)) {
            // A frame in its verification slot goes out without approval and is exempt from the
            // flow reduction.
            add = true;
        } else if (verdict.sync_candidate ||
                   approved.note_and_check(address, recent_position, record.nic, times.program)) {
            // Only candidates and approved aircraft are thinned out. For a candidate the || stops
            // before note_and_check, so that frame neither takes the list's lock nor refreshes the
            // entry.
            add = !reduced_away(address, tods, settings.reduce_flow);
        }
    }
    verdict.choice = add ? FrameChoice::add : FrameChoice::skip;
    return verdict;
}

void BatchBuilder::push(const kivo::libdecode::sAircraft& record,
                        const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                        Clock::time_point steady_now, const PushSettings& settings,
                        ApprovedAircraftList& approved) {
    ApprovedListPass pass(approved);
    push(record, frame, times, steady_now, settings, pass);
}

void BatchBuilder::push(const kivo::libdecode::sAircraft& record,
                        const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                        Clock::time_point steady_now, const PushSettings& settings,
                        ApprovedListPass& approved) {
    if (m_dropped.pending()) {
        report_dropped(m_dropped.due(steady_now));
    }
    const FrameVerdict verdict = choose_frame(record, frame, times, steady_now, settings, approved);
    if (verdict.choice == FrameChoice::ineligible) {
        return;
    }
    // The first eligible frame starts the send timer, even if that frame itself is skipped.
    if (!m_next_send) {
        m_next_send = steady_now + kFirstSend;
    }
    if (verdict.choice == FrameChoice::add) {
        add(frame, record.address, verdict.sync_candidate, steady_now, approved);
    }
    // A batch leaves when it is long enough or its time has come. The time is looked at only when
    // an eligible frame arrives, which is why skipped frames get this far too.
    if (m_batch.length() < kSendLength && steady_now < *m_next_send) {
        return;
    }
    if (m_batch.count() > 0) {
        send_batch(approved);
    }
    m_next_send = steady_now + kSendInterval;
}

void BatchBuilder::add(const kivo::libdecode::ModeSMessage& frame, std::uint32_t address,
                       bool sync_candidate, Clock::time_point steady_now,
                       ApprovedListPass& approved) {
    // Without its receiver time, or with a second beyond the day, the frame can place nothing.
    if (frame.timestamp_kind == 0 || frame.seconds_of_day >= kSecondsPerDay) {
        report_dropped(m_dropped.add(steady_now));
        return;
    }
    // Seconds that went back or jumped (the day wrapped, the receiver's clock was set) end the
    // open batch rather than its frames.
    if (!m_batch.add(frame, address, sync_candidate)) {
        send_batch(approved);
        // The batch was just emptied, so the frame opens a new one.
        m_batch.add(frame, address, sync_candidate);
    }
}

void BatchBuilder::send_batch(ApprovedListPass& approved) {
    // The MLAT thread waits for the list at most until a batch is handed over or the pass ends.
    approved.release();
    m_send(m_batch.seal());
    // Cleared only after m_send has returned, since the sealed batch is handed over straight from
    // m_batch.
    m_batch.clear();
}

void BatchBuilder::report_dropped(std::uint64_t dropped) {
    if (dropped > 0) {
        std::printf(
            "[mlat][w]%llu frames dropped: no receiver time, or seconds of day of 86400 or more\n",
            static_cast<unsigned long long>(dropped));
    }
}

}  // namespace kivo::decoder::mlat
