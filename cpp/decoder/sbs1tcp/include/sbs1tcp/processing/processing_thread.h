// The ring's one consumer: decodes frames into the table and hands changes to every output.

#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <libdecode/mode_s.h>
#include <libdecode/uat_decoder.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/decoder_settings.h>
#include <sbs1tcp/processing/df_stats_file.h>
#include <sbs1tcp/processing/frame_output.h>
#include <sbs1tcp/reader/reader_globals.h>
#include <sbs1tcp/reader/stamp_clock.h>
#include <sbs1tcp/settings/run_config.h>
#include <tarsk/tarsk_frame_sink.h>

namespace kivo::networking {
class ReceiverACSender;
}

// The processing thread: the one consumer of the message ring and the owner of the decoders.
// It confirms addresses, decodes frames into the aircraft table and hands what changed to the
// tarsk feed, MLAT, the legacy feed and the local output; between passes it ages the table,
// publishes the aircraft counts and writes the flight list.
namespace kivo::decoder {

// The process's decoders. The processing thread decodes with them and applies their posted
// settings; the feed configuration adds mode_s_decoder's airports and MLAT reads its reference
// position, each under the decoder's own lock.
extern kivo::libdecode::cModeS mode_s_decoder;
extern kivo::libdecode::UATDecoder uat_decoder;

// Mode-S frames per downlink format since the main loop took them last.
extern DfCounters g_rx_stats;

// Seconds without a message after which the purge removes a record, and by which a record's
// last message may lie ahead of the table's time (or of a frame of its own) before it goes.
inline constexpr long g_max_plane_age = 45;

// Posts the feed configuration's decoder settings to the processing thread, which applies them
// between passes. Any thread.
void processing_configure_decoder(bool ground, float latitude, float longitude,
                                  float range_airborne_nm, float range_surface_nm, float altitude,
                                  unsigned int fixes_before_relative, bool global_decoding_only);

// The outputs of the processing thread's frames, each null when not built. A frame reaches
// them in the order tarsk, MLAT, legacy feed, local output, and so does a UAT record (through
// take_uat, which only the legacy feed's takes up); a pass is handed over local output first,
// then tarsk, the legacy feed and MLAT.
struct ProcessingOutputs {
    FrameOutput* tarsk = nullptr;
    FrameOutput* mlat = nullptr;
    FrameOutput* legacy_feed = nullptr;
    FrameOutput* local = nullptr;
};

// What the processing thread rests on and hands its frames to, given by its owner: the ring,
// decoders, table, mailbox, counters, status monitor and flight-list switch are required; the
// outputs, the flight-list file and the web server's hand-off may be left out.
struct ProcessingDependencies {
    // Steady time for the schedules, the address confirmations and the records' creation and
    // ground times (the decoder's clocks are set from it), program time for the loop, the feed
    // payloads and the last-position map, and the length of the thread's seconds. Never null;
    // it must outlive the thread.
    const DaemonClock* clock = &system_daemon_clock();
    // The clock the reader's stamps come from, which the purge ages the table on; null: the
    // program clock (the UAT reader stamps with nothing else).
    const StampClock* stamp_clock = nullptr;
    // A further stop request the thread watches (the process's); may be null.
    const kivo::libcommon::StopSignal* outer_stop = nullptr;
    MessageRing* ring = nullptr;
    kivo::libdecode::cModeS* mode_s = nullptr;
    kivo::libdecode::UATDecoder* uat = nullptr;
    DecoderSettingsMailbox* settings = nullptr;
    DfCounters* rx_stats = nullptr;
    libcommon_impl::MonitorImpl* monitor = nullptr;

    // The aircraft table and its lock, the ones get_acc_locked and master_gen_json are given.
    AircraftMap* table = nullptr;
    AircraftTableLock* table_lock = nullptr;

    // Whether the flight list is due.
    std::function<bool()> generate_json;
    // Rewritten in place with every flight list when open.
    std::FILE* flight_list_file = nullptr;
    std::function<void(std::string&&)> push_flights_js;
    ProcessingOutputs outputs;
};

// The processing thread's settings, read once at its start; the daemon fills them from
// g_min_msg_limit, the option lpmap and g_max_plane_age.
struct ProcessingOptions {
    // DF11/17/18 frames of an address before its frames are decoded.
    int min_msg_limit = 2;
    // Ground traffic placed by the last-position map.
    bool last_position_map = false;
    // Seconds without a message after which the purge removes a record; also how far its last
    // message may lie ahead of the table's time, or a frame of its own behind it.
    std::int64_t max_plane_age = g_max_plane_age;
};

// Owns the processing thread: start once, stop any number of times.
class MasterProcessor {
public:
    using Dependencies = ProcessingDependencies;
    using Options = ProcessingOptions;

    explicit MasterProcessor(std::shared_ptr<kivo::networking::ReceiverACSender> sender,
                             Dependencies dependencies, Options options = {});
    ~MasterProcessor();
    MasterProcessor(const MasterProcessor&) = delete;
    MasterProcessor& operator=(const MasterProcessor&) = delete;

    // tarsk: the tarsk controller, which may be empty; the frames reach it through its output
    // among the dependencies' outputs.
    void start_thread(const kivo::sbs1tcp::AppConfig& app,
                      const std::shared_ptr<kivo::tarsk::ITarskFrameSink>& tarsk);
    // Ends the ring wait at once and joins; the thread finishes the frame in hand first.
    void stop_thread();

private:
    std::shared_ptr<kivo::networking::ReceiverACSender> sender;
    std::jthread thread;
    Dependencies m_dependencies;
    Options m_options;
    kivo::libcommon::StopSignal m_stop;
};

}  // namespace kivo::decoder
