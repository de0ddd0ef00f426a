// The processing thread's steps as one object, so tests can drive them frame by frame.

#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/frame_output.h>
#include <sbs1tcp/processing/processing_thread.h>

// The steps of the processing thread, one object per run of it, so tests can drive them frame
// by frame without the thread.
namespace kivo::decoder {

class FrameProcessor {
public:
    using SteadyClock = std::chrono::steady_clock;

    static constexpr unsigned kPassMessages = 256;

    // The dependencies' outputs are taken once, here.
    FrameProcessor(const ProcessingDependencies& dependencies, const ProcessingOptions& options);

    // Top of a loop turn: applies posted decoder settings, reads the loop time and the table's
    // time, purges when due.
    void begin_turn();
    // One pass: at most kPassMessages messages, ended early by an empty ring after its wait or
    // by periodic work falling due. The number taken.
    unsigned run_pass(const kivo::libcommon::StopSignal& stop);
    // After a pass: the aircraft counts and the flight list when due.
    void end_turn();

    void process(const ReceivedMessage& message);
    void process_mode_s(const kivo::libdecode::ModeSMessage& frame);
    void process_uat(const kivo::libdecode::UATMessage& message);
    void purge();
    // Hands what the pass (or a caller of process) produced so far to the outputs and feeds in one
    // go, each output's end_pass in turn; called before the ring wait, so nothing made waits
    // behind an idle ring, at the end of the pass and after the purge.
    void flush_pass();

    std::int64_t loop_time() const { return m_loop_time; }
    std::size_t confirmation_entries() const { return m_confirmations.size(); }
    bool last_position_map() const { return m_lpmap; }

private:
    struct Confirmation {
        std::uint32_t count = 0;
        SteadyClock::time_point last;
    };

    bool confirmed(unsigned df, std::uint32_t address, SteadyClock::time_point now);
    // The record of the address for a frame with this stamp (see get_acc_locked), made afresh
    // when the stamp lies more than the plane age before the record's last message.
    kivo::libdecode::sAircraft* record_of(std::uint32_t address,
                                          const kivo::libdecode::sTimeval& stamp);
    // Erases the record as the purge does, the outputs told first (a reported record's
    // BaseStation removal lines); the table's write lock is held. The next record.
    AircraftMap::iterator remove(AircraftMap::iterator record);
    // The time the purge ages the table by, and MLAT the positions: the receiver's GPS time
    // while the reader's stamps are that time unjudged, else the loop time (the program clock).
    std::int64_t table_time() const;
    void fan_out(kivo::libdecode::sAircraft& aircraft, const kivo::libdecode::ModeSMessage& frame,
                 unsigned df, bool new_candidate);
    void publish_counts();
    void write_flight_list();
    SteadyClock::time_point next_deadline() const;
    SteadyClock::duration seconds(int n) const { return m_clock.seconds(n); }
    libcommon_impl::MonitorImpl& status() const;

    // The outputs that are built, in one fixed order.
    class OutputOrder {
    public:
        // Skips a null output (one not built).
        void add(FrameOutput* output) {
            if (output != nullptr) {
                m_outputs[m_count++] = output;
            }
        }
        std::span<FrameOutput* const> built() const { return {m_outputs.data(), m_count}; }

    private:
        std::array<FrameOutput*, 4> m_outputs{};
        std::size_t m_count = 0;
    };

    const ProcessingDependencies& m_dependencies;
    const DaemonClock& m_clock;
    AircraftMap& m_table;
    AircraftTableLock& m_table_lock;
    OutputOrder m_frame_order;
    OutputOrder m_pass_order;
    std::uint32_t m_min_msg_limit;
    bool m_lpmap;
    std::int64_t m_max_plane_age;

    SteadyClock::time_point m_purge_deadline;
    SteadyClock::time_point m_status_deadline;
    SteadyClock::time_point m_list_deadline;
    int m_purge_count = 0;
    std::int64_t m_loop_time = 0;
    // The table's time read beside the loop time, for MLAT's position ages.
    std::int64_t m_table_time = 0;
    absl::flat_hash_map<std::uint32_t, Confirmation> m_confirmations;
};

// Raises the candidate callsign's confirmation threshold of the record and of every other one
// that already shows that callsign: by 4 when the two addresses differ in at most 2 bits, by 2
// more when the candidate looks like an airline's (three letters and a digit). The caller holds
// the table's write lock.
void raise_callsign_thresholds(AircraftMap& table, kivo::libdecode::sAircraft& aircraft);

}  // namespace kivo::decoder
