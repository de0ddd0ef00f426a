// Decodes each frame into the table and fans the change out to every output.

#include <sbs1tcp/processing/frame_processor.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <limits>
#include <mutex>
#include <shared_mutex>

#include <libcommon/monitor.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/flight_list.h>
#include <sbs1tcp/reader/table_time.h>

namespace kivo::decoder {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;
using kivo::libdecode::UATMessage;

constexpr int kPurgeSeconds = 30;
constexpr int kStatusSeconds = 5;
constexpr int kListSeconds = 5;
constexpr int kRingWaitSeconds = 4;
// Confirmations are swept at each eighth purge, about every four minutes, and go if silent for
// over two, so an idle entry can last some six minutes.
constexpr int kSweepEveryPurges = 8;
constexpr int kConfirmationKeptSeconds = 120;
constexpr std::int64_t kSquawkKeptSeconds = 600;
constexpr std::uint32_t kUatSource = 3;

// These formats carry the address in plain. In the other replies it is mixed into the parity, so a
// damaged frame appears to come from a different address; such frames may use a confirmation but
// not build one.
bool counts_for_confirmation(unsigned df) {
    return df == 11 || df == 17 || df == 18;
}

// Three letters and then a digit: BAW123 fits, N123AB does not. The size test comes first because
// the fourth character is read.
bool airline_form(const std::string& callsign) {
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    return callsign.size() > 3 && letter(callsign[0]) && letter(callsign[1]) &&
           letter(callsign[2]) && callsign[3] >= '0' && callsign[3] <= '9';
}

// A stamp more than `limit` seconds from `now`, either way; in 64 bits, as a board's clock can be
// far off and seconds pass 2^31 in 2038.
bool beyond(std::int64_t now, std::int64_t stamp, std::int64_t limit) {
    const std::int64_t age = now - stamp;
    return age > limit || age < -limit;
}

// process_mode_s takes a non-zero updated mask as news for the outputs, so bits left over here
// would make the next frame look like a change.
void clear_frame_masks(sAircraft& aircraft) {
    aircraft.updated = 0;
    aircraft.changed = 0;
}

// The decoder's clocks are the thread's: the last-position map's ages and saves, and the time a
// record went on the ground, which the MLAT frame choice compares with the same steady time.
kivo::libdecode::LastPositionClocks decoder_clocks(const DaemonClock& clock) {
    // Both functions hold the clock by reference, so it must live as long as the decoder may call
    // them.
    return {[&clock] {
                timeval now{};
                const bool valid = clock.program_time(now);
                return kivo::libdecode::sProgramTime{now.tv_sec, valid};
            },
            [&clock] {
                return std::chrono::duration_cast<std::chrono::nanoseconds>(
                           clock.steady_now().time_since_epoch())
                    .count();
            }};
}

}  // namespace

// Raises the callsign thresholds of this record and of each other one that already bears its
// candidate callsign. An airline-style callsign adds 2 and addresses at most two bits apart add 4,
// so 0x4CA122 and 0x4CA123 sharing BAW123 each go up by 6. It walks and changes the whole table,
// so the caller must hold the write lock.
void raise_callsign_thresholds(AircraftMap& table, sAircraft& aircraft) {
    const std::string& candidate = aircraft.candidate_callsign;
    const std::uint32_t airline_bonus = airline_form(candidate) ? 2 : 0;
    for (auto& [address, other] : table) {
        if (&other == &aircraft || other.address == aircraft.address ||
            other.callsign != candidate) {
            continue;
        }
        std::uint32_t raise = airline_bonus;
        if (std::popcount(other.address ^ aircraft.address) <= 2) {
            raise += 4;
        }
        aircraft.callsign_threshold += raise;
        other.callsign_threshold += raise;
    }
}

FrameProcessor::FrameProcessor(const ProcessingDependencies& dependencies,
                               const ProcessingOptions& options)
    : m_dependencies(dependencies),
      m_clock(*dependencies.clock),
      m_table(*dependencies.table),
      m_table_lock(*dependencies.table_lock),
      m_min_msg_limit(static_cast<std::uint32_t>(std::max(0, options.min_msg_limit))),
      m_lpmap(options.last_position_map),
      m_max_plane_age(options.max_plane_age) {
    const ProcessingOutputs& outputs = dependencies.outputs;
    // This order serves each frame and each removed record. The order for the end of a pass
    // differs: there the local output comes first and MLAT last.
    for (FrameOutput* output : {outputs.tarsk, outputs.mlat, outputs.legacy_feed, outputs.local}) {
        m_frame_order.add(output);
    }
    for (FrameOutput* output : {outputs.local, outputs.tarsk, outputs.legacy_feed, outputs.mlat}) {
        m_pass_order.add(output);
    }
    m_dependencies.mode_s->setLastPositionClocks(decoder_clocks(m_clock));
    const auto now = m_clock.steady_now();
    m_purge_deadline = now + seconds(kPurgeSeconds);
    // The list is due at once, so the first turn with lists switched on writes one.
    m_list_deadline = now;
    m_status_deadline = now + seconds(kStatusSeconds);
    // Every aircraft of a full table fits without a rehash; only more addresses heard within
    // the sweep's two minutes than the table can hold grow it.
    m_confirmations.reserve(AircraftMap::kCapacity);
}

libcommon_impl::MonitorImpl& FrameProcessor::status() const {
    return *m_dependencies.monitor;
}

void FrameProcessor::begin_turn() {
    // Settings are applied between passes on the decoding thread, so no frame is decoded with half
    // of a change.
    if (auto settings = m_dependencies.settings->take()) {
        apply_decoder_settings(*settings, *m_dependencies.mode_s, *m_dependencies.uat);
    }
    // table_time reads m_loop_time, so this must be set first.
    m_loop_time = m_clock.program_seconds();
    m_table_time = table_time();
    if (m_clock.steady_now() >= m_purge_deadline) {
        purge();
        flush_pass();  // the removal lines, sent outside the table's lock
    }
}

FrameProcessor::SteadyClock::time_point FrameProcessor::next_deadline() const {
    auto due = std::min(m_purge_deadline, m_status_deadline);
    // With lists switched off their deadline is not moved on; counted here, it would lie in the
    // past and end each pass before it took a frame.
    if (m_dependencies.generate_json()) {
        due = std::min(due, m_list_deadline);
    }
    return due;
}

unsigned FrameProcessor::run_pass(const kivo::libcommon::StopSignal& stop) {
    // The periodic work bounds the pass as well: at a trickle of frames a pass of 256 would
    // otherwise hold the purge and the flight list back for minutes.
    const auto due = next_deadline();
    // Frames are taken a block at a time, one lock each; the deadline is looked at per block,
    // which a block's few hundred microseconds of work cannot push far.
    constexpr unsigned kTakeAtOnce = 64;
    std::array<ReceivedMessage, kTakeAtOnce> taken_now;
    unsigned taken = 0;
    while (taken < kPassMessages) {
        const auto now = m_clock.steady_now();
        if (now >= due) {
            break;
        }
        // The last block shrinks to what the pass has left: with 200 of 256 taken it asks for 56.
        const unsigned want = std::min(kTakeAtOnce, kPassMessages - taken);
        unsigned got =
            m_dependencies.ring->pop_some(taken_now.data(), want, SteadyClock::duration::zero());
        if (got == 0) {
            // The ring is empty, so what has been gathered goes out now and does not sit through a
            // wait of up to four seconds.
            flush_pass();
            const auto wait = std::min<SteadyClock::duration>(seconds(kRingWaitSeconds), due - now);
            got = m_dependencies.ring->pop_some(taken_now.data(), want, wait, &stop);
            // Still nothing after the wait: the time ran out or a stop was signalled, and the pass
            // ends with what it has.
            if (got == 0) {
                break;
            }
        }
        for (unsigned i = 0; i < got; ++i) {
            process(taken_now[i]);
        }
        taken += got;
    }
    flush_pass();
    return taken;
}

// Can run several times in a pass and also right after a purge, so an output must accept end_pass
// with nothing gathered.
void FrameProcessor::flush_pass() {
    for (FrameOutput* output : m_pass_order.built()) {
        output->end_pass();
    }
}

void FrameProcessor::end_turn() {
    const auto now = m_clock.steady_now();
    if (now >= m_status_deadline) {
        publish_counts();
        // Counted from now and not from the old deadline, so a late turn is not followed by a
        // burst of overdue ones.
        m_status_deadline = now + seconds(kStatusSeconds);
    }
    if (m_dependencies.generate_json() && now >= m_list_deadline) {
        write_flight_list();
        m_list_deadline = now + seconds(kListSeconds);
    }
}

void FrameProcessor::process(const ReceivedMessage& message) {
    if (const auto* frame = std::get_if<ModeSMessage>(&message)) {
        process_mode_s(*frame);
    } else {
        process_uat(std::get<UATMessage>(message));
    }
}

// Tells whether an address has been heard often enough to be let into the table. The first
// counting frame creates the entry and is refused whatever the limit; with a limit of 3 the third
// one passes. Other formats only look the address up, and neither raise its count nor keep its
// entry alive.
bool FrameProcessor::confirmed(unsigned df, std::uint32_t address, SteadyClock::time_point now) {
    if (!counts_for_confirmation(df)) {
        const auto it = m_confirmations.find(address);
        return it != m_confirmations.end() && it->second.count >= m_min_msg_limit;
    }
    const auto [it, created] = m_confirmations.try_emplace(address, Confirmation{1, now});
    if (created) {
        return false;
    }
    Confirmation& entry = it->second;
    // The count stops at its maximum, as wrapping to zero would turn a long-known aircraft away
    // again.
    if (entry.count < std::numeric_limits<std::uint32_t>::max()) {
        ++entry.count;
    }
    entry.last = now;
    return entry.count >= m_min_msg_limit;
}

void FrameProcessor::process_mode_s(const ModeSMessage& frame) {
    // Frames are counted by format before any test, so the statistics include those refused below.
    const unsigned df = frame.get_df();
    (*m_dependencies.rx_stats)[df].fetch_add(1, std::memory_order_relaxed);
    const std::uint32_t address = frame.get_addr();
    if (address == 0) {
        return;
    }
    // The clock is read only for formats whose time gets stored; for the others confirmed ignores
    // the value.
    if (!confirmed(
            df, address,
            counts_for_confirmation(df) ? m_clock.steady_now() : SteadyClock::time_point{})) {
        return;
    }
    // record_of takes the table's lock itself, so it has to be called before the lock below is
    // held. The pointer stays good because this class erases records only in record_of and purge,
    // and neither runs again before the frame is done.
    sAircraft* aircraft = record_of(address, frame.receive_time);
    if (aircraft == nullptr) {
        return;
    }
    bool decoded = false;
    bool new_candidate = false;
    {
        // Under the write lock, so the MLAT thread never reads a record half decoded.
        const std::unique_lock lock(m_table_lock);
        // Only a record without any valid field is offered its last known position, so this stops
        // once something has been decoded into it.
        if (aircraft->valid == 0 && m_lpmap) {
            m_dependencies.mode_s->hadPosition(*aircraft);
        }
        aircraft->receiver_microseconds = frame.nanoseconds / 1000;
        aircraft->receiver_seconds_of_day = frame.seconds_of_day;
        const auto source = frame.timestamp_source;
        // The two flags are independent: GPS_VALIDATED sets both, SYSTEM_VALIDATED only this one
        // and GPS_UNCERTAIN only the next.
        aircraft->timestamp_validated = source == e_timestamp_source_t::SYSTEM_VALIDATED ||
                                        source == e_timestamp_source_t::GPS_VALIDATED;
        aircraft->timestamp_gps = source == e_timestamp_source_t::GPS_UNCERTAIN ||
                                  source == e_timestamp_source_t::GPS_VALIDATED;
        decoded = m_dependencies.mode_s->decode(frame, *aircraft);
        new_candidate = decoded && m_dependencies.mode_s->new_candidate();
        // With nothing updated the frame stops below and never reaches fan_out, which otherwise
        // raises the thresholds. The two conditions exclude each other, so a new candidate is
        // counted once.
        if (new_candidate && aircraft->updated == 0) {
            raise_callsign_thresholds(m_table, *aircraft);
        }
    }
    if (!decoded || aircraft->updated == 0) {
        return;
    }
    fan_out(*aircraft, frame, df, new_candidate);
}

void FrameProcessor::fan_out(sAircraft& aircraft, const ModeSMessage& frame, unsigned df,
                             bool new_candidate) {
    // Before MLAT takes the record; the tarsk output reads only the frame.
    if (new_candidate) {
        const std::unique_lock lock(m_table_lock);
        raise_callsign_thresholds(m_table, aircraft);
    }
    // The change refers to the live record and not to a copy, and the outputs are called without
    // the table's lock held.
    const FrameChange change{aircraft, frame, df, m_loop_time, m_table_time};
    for (FrameOutput* output : m_frame_order.built()) {
        output->take(change);
    }
    // The masks tell the outputs what this frame brought, so they are cleared only after the last
    // output has run.
    clear_frame_masks(aircraft);
}

void FrameProcessor::process_uat(const UATMessage& message) {
    const std::uint32_t address = message.address();
    // Qualifier 0 means an ADS-B target with its ICAO address. Other kinds of address could
    // coincide with that of a different aircraft and mix two of them in one record.
    if (address == 0 || message.address_qualifier() != 0) {
        return;
    }
    // UAT messages need no confirmation and get their record straight away.
    sAircraft* aircraft = record_of(address, message.receive_time);
    if (aircraft == nullptr) {
        return;
    }
    bool decoded = false;
    {
        const std::unique_lock lock(m_table_lock);
        aircraft->source = kUatSource;
        decoded = m_dependencies.uat->decode(message, *aircraft);
    }
    if (!decoded) {
        return;
    }
    for (FrameOutput* output : m_frame_order.built()) {
        output->take_uat(*aircraft);
    }
    clear_frame_masks(*aircraft);
}

// Returns the record to decode into, or null when the table is full. With a limit of 60, a record
// last heard at 1000 and a frame stamped 930 are 70 apart, so the record is replaced by an empty
// one. The caller must not hold the table's lock.
sAircraft* FrameProcessor::record_of(std::uint32_t address,
                                     const kivo::libdecode::sTimeval& stamp) {
    sAircraft* aircraft = get_acc_locked(m_table, m_table_lock, address, m_clock);
    // Stamped well before the record's last message: the clock went back since. The record
    // starts afresh, so none of its fields stays stamped ahead of the frames heard from now on.
    if (aircraft != nullptr &&
        std::int64_t{aircraft->last_message_time.tv_sec} - std::int64_t{stamp.tv_sec} >
            m_max_plane_age) {
        {
            const std::unique_lock lock(m_table_lock);
            remove(m_table.find(address));
        }
        aircraft = get_acc_locked(m_table, m_table_lock, address, m_clock);
    }
    return aircraft;
}

// The outputs are told while the record still exists and before its slot can be reused. The caller
// holds the write lock, so purging must not take it again. Returns the next record, from which
// purge goes on.
AircraftMap::iterator FrameProcessor::remove(AircraftMap::iterator record) {
    for (FrameOutput* output : m_frame_order.built()) {
        output->purging(record->second);
    }
    return m_table.erase(record);
}

std::int64_t FrameProcessor::table_time() const {
    return table_seconds(m_dependencies.stamp_clock, m_clock.steady_now(), m_loop_time);
}

void FrameProcessor::purge() {
    const std::int64_t table_now = table_time();
    const std::unique_lock lock(m_table_lock);
    for (auto it = m_table.begin(); it != m_table.end();) {
        sAircraft& aircraft = it->second;
        // The test works both ways, so a record stamped far ahead of the table's time goes as well
        // and does not linger until the clock catches up.
        if (beyond(table_now, aircraft.last_message_time.tv_sec, m_max_plane_age)) {
            it = remove(it);
            continue;
        }
        if ((aircraft.valid & bit::mask(bit::squawk)) != 0 &&
            beyond(table_now, aircraft.update_time[bit::squawk], kSquawkKeptSeconds)) {
            aircraft.valid &= ~bit::mask(bit::squawk);
            // The flight list reads the history without looking at the valid bit, so an expired
            // squawk has to be cleared in both places.
            aircraft.squawk_history.pushes = 0;
        }
        ++it;
    }
    const auto now = m_clock.steady_now();
    m_purge_deadline = now + seconds(kPurgeSeconds);
    status().set("ac_map_size", m_table.size());
    if (++m_purge_count >= kSweepEveryPurges) {
        // Confirmations are aged on the steady clock, the one confirmed stamps them with, and not
        // on the table's time.
        const auto oldest = now - seconds(kConfirmationKeptSeconds);
        absl::erase_if(m_confirmations,
                       [oldest](const auto& entry) { return entry.second.last < oldest; });
        m_purge_count = 0;
    }
    status().set("d11_map_size", m_confirmations.size());
}

void FrameProcessor::publish_counts() {
    std::size_t all = 0;
    std::size_t with_position = 0;
    {
        // Both counts come from one walk under the lock, so they fit together: 10 aircraft with 7
        // positions leave 3 without. They are published after the lock is released.
        const std::shared_lock lock(m_table_lock);
        all = m_table.size();
        for (const auto& [address, aircraft] : m_table) {
            with_position += (aircraft.valid & bit::mask(bit::position)) != 0 ? 1 : 0;
        }
    }
    status().set("feed_num_ac_tracked", all);
    status().set("feed_num_ac_adsb_tracked", with_position);
    status().set("feed_num_ac_non_adsb_tracked", all - with_position);
}

void FrameProcessor::write_flight_list() {
    // The list's last minute is judged on the clock the table is aged on.
    std::string text = master_gen_json(m_table, m_table_lock, table_time());
    if (std::FILE* file = m_dependencies.flight_list_file; file != nullptr) {
        // Rewritten in place so a reader of the file never finds it missing.
        std::rewind(file);
        std::fwrite(text.data(), 1, text.size(), file);
        // The text must leave the stdio buffer before the file is cut to length. When 900 bytes
        // replace 1000, the last 100 old ones stay until ftruncate removes them.
        std::fflush(file);
        if (::ftruncate(fileno(file), static_cast<off_t>(text.size())) != 0) {
            // Not reported; the next list rewrites it.
        }
        std::rewind(file);
    }
    // The text is moved away here, so this has to come after the file has been written from it.
    if (m_dependencies.push_flights_js) {
        m_dependencies.push_flights_js(std::move(text));
    }
}

}  // namespace kivo::decoder
