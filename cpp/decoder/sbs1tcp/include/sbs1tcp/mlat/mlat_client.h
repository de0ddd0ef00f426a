// The MLAT client's shared state and the calls other threads make into it.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <libcommon/cjson.h>
#include <libcommon/cprotocol.h>
#include <libcommon/service_hosts.h>
#include <libdecode/aircraft.h>
#include <libdecode/mode_s.h>
#include <libdecode/mode_s_message.h>
#include <positioning/positioning_decoder_base.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/mlat/mlat_batch_queue.h>
#include <sbs1tcp/mlat/mlat_compatibility.h>
#include <sbs1tcp/mlat/mlat_link.h>
#include <sbs1tcp/mlat/mlat_push.h>
#include <sbs1tcp/processing/frame_output.h>

// The MLAT client's process-wide state, the client the daemon owns (the processing thread's
// MLAT output) and the entries for the reader and the GPS decoder. The thread itself:
// sbs1tcp/mlat_thread.h.
namespace kivo::decoder {

inline constexpr std::uint16_t kDefaultMlatPort = 19788;

// The MLAT endpoint. Only the MLAT thread connects, receives and disconnects; every packet
// goes out through the client's link(), which lets go of the descriptor before the disconnect.
extern cprotocol g_mlat_cp;

extern std::atomic<bool> g_mlat_permitted;
extern std::atomic<bool> g_mlat_info_received;
extern std::atomic<bool> g_mlat_ready;
extern std::atomic<bool> g_mlat_enable_adsb_verify;
extern std::atomic<unsigned> g_mlat_reduce_flow;
extern std::atomic<std::uint32_t> g_mlat_preferred_timesync;
extern std::atomic<eMLATcompatibility> g_mlat_receiver_compatibility;
// GPS time as the GPS decoder's listener last saw it.
extern std::atomic<bool> g_mlat_is_time_valid;
extern std::atomic<bool> g_mlat_gps_time;  // the same, for the main loop
extern std::atomic<std::int64_t> g_mlat_utc_day;
extern std::atomic<std::int64_t> g_mlat_utc_timestamp;
extern std::atomic<std::int32_t> g_mlat_tods_gps;
extern std::atomic<std::int64_t> g_mlat_last_time_update;  // steady-clock ns
// For tests: both GPS time flags.
void SetMlatGpsTimeForTest(bool valid);
// Bytes of the frame batches and time-reference requests written to the link.
extern std::atomic<std::uint32_t> g_mlat_data_sent;
extern mlat::ApprovedAircraftList g_approved_acc_map;

inline constexpr std::uint32_t kNoUtcDay = 0xFFFFFF;

// The server and station settings of the feed configuration, copied as a whole under one lock
// (the feed-configuration thread writes them, the MLAT thread reads them at each connect).
struct MlatServerSettings {
    std::string host = kivo::libcommon::service_hosts::kMlatServer;  // at most 127 characters
    std::uint16_t port = kDefaultMlatPort;
    std::string mode = "udp";     // at most 3 characters
    std::string nickname = "ML";  // at most 31 characters
    std::string mac;
};

// What the client reads of the components start-up wires: whether the feed is mobile (MLAT is
// refused then), the Mode-S decoder's reference position for stations without GPS, and the
// clock the frame choice and the batch queue read. Empty functions read as not mobile and no
// position; the clock must outlive the client.
struct MlatClientDependencies {
    std::function<bool()> feed_is_mobile;
    std::function<kivo::libdecode::sReferencePosition()> reference_position;
    const DaemonClock* clock = &system_daemon_clock();
};

// The client's own state beside the shared flags above: the server settings, the batch being
// built, the processing pass's hold on the approved list, and the queue and link the batches
// leave by. As the processing thread's output it builds the batches of the frames it takes
// and lets the approved list go at each pass's end; the MLAT thread and the feed configuration
// reach it through their dependencies.
class MlatClient final : public FrameOutput {
public:
    explicit MlatClient(MlatClientDependencies dependencies = {});

    MlatServerSettings server_settings() const;
    void set_server_settings(const MlatServerSettings& settings);
    // The decoder's reference position; none when start-up wired no decoder.
    std::optional<kivo::libdecode::sReferencePosition> reference_position() const;
    // The write side of the server link and the batch queue behind it.
    mlat::LinkWriter& link() { return m_link; }
    mlat::BatchQueue& queue() { return m_queue; }

    // Nothing is gathered before the station is registered.
    void take(const FrameChange& change) override;
    // The end of the processing thread's pass: the approved list, held since the pass's first
    // approval test, is let go.
    void end_pass() override;
    // A decoded frame at the processing loop's times (64-bit: a 32-bit long ends in 2038).
    void push_message(const kivo::libdecode::sAircraft& record,
                      const kivo::libdecode::ModeSMessage& frame, mlat::PushTimes times);
    // The feed configuration's "mlat" object; null when it has none (MLAT is refused then).
    void configure(cjsonnode* node);
    // The settings and the batch back to their state at construction.
    void reset();

private:
    bool refused(const cjsonnode* node) const;
    const DaemonClock& clock() const { return *m_dependencies.clock; }
    mlat::BatchBuilder make_batch_builder();
    // The processing thread's hand-off of a sealed batch: only the queue's lock is taken.
    void queue_batch(sPacket& batch);

    mutable std::mutex m_settings_mutex;
    MlatServerSettings m_settings;
    MlatClientDependencies m_dependencies;
    mlat::BatchQueue m_queue;
    mlat::LinkWriter m_link{m_queue};
    mlat::BatchBuilder m_batch_builder = make_batch_builder();
    // The session the open batch's frames belong to.
    std::uint64_t m_batch_session = 0;
    // Held from a pass's first approval test to the pass's end.
    mlat::ApprovedListPass m_approved_pass{g_approved_acc_map};
};

void mlat_mark_receiver_compatibility(eMLATcompatibility compatibility);
std::int64_t mlat_get_utc_day();
// The station's MAC address text: the option `hwaddr`, else eth0's, else all zeros.
std::string read_mac_addr();

// The GPS decoder's time listener: GPS time counts for MLAT while the decoder's time and
// position are both valid. Runs on the decoder's thread.
void mlat_gps_time_listener(const kivo::positioning::PositioningDecoderBase& decoder, const tm& utc,
                            std::chrono::steady_clock::time_point now);

// The shared flags and the endpoint back to their state at program start; each test builds
// its own client.
void ResetMlatClientForTest();

}  // namespace kivo::decoder
