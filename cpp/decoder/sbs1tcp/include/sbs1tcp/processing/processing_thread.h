// The ring's one consumer: decodes frames into the table and hands changes to every output.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <libdecode/mode_s.h>
#include <libdecode/uat_decoder.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/processing/decoder_settings.h>
#include <sbs1tcp/processing/df_stats_file.h>
#include <sbs1tcp/processing/feed_filter.h>
#include <sbs1tcp/reader/reader_globals.h>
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

class FeedBatches;

// The process's decoders. The processing thread decodes with them and applies their posted
// settings; the feed configuration adds mode_s_decoder's airports and MLAT reads its reference
// position, each under the decoder's own lock.
extern kivo::libdecode::cModeS mode_s_decoder;
extern kivo::libdecode::UATDecoder uat_decoder;

// Mode-S frames per downlink format since the main loop took them last.
extern DfCounters g_rx_stats;

// Seconds without a message after which the purge removes a record.
inline constexpr long g_max_plane_age = 45;

// Posts the feed configuration's decoder settings to the processing thread, which applies them
// between passes. Any thread.
void processing_configure_decoder(bool ground, float latitude, float longitude,
                                  float range_airborne_nm, float range_surface_nm, float altitude,
                                  unsigned int fixes_before_relative, bool global_decoding_only);

// The feed filter, and a passing record converted into the pass's next legacy payload; the
// pass's payloads reach the legacy sender together when the pass is handed over, so the feed
// costs one lock per pass and no allocation per frame. True when the record passed. Processing
// thread.
bool network_feed_push_ac(const kivo::libdecode::sAircraft& aircraft, FeedBatches& pass,
                          const FeedFlags& flags, const ProgramClockNs& now);
bool network_feed_is_mobile();

// What the processing thread rests on and hands its frames to, given by its owner: the ring,
// decoders, mailbox, counters, status monitor, flight-list switch and feed flags are required;
// empty hand-offs are skipped.
struct ProcessingDependencies {
    // Steady time for the schedules, the address confirmations and the records' creation and
    // ground times (the decoder's clocks are set from it), program time for the loop, the feed
    // payloads and the last-position map, and the length of the thread's seconds. Never null;
    // it must outlive the thread.
    const DaemonClock* clock = &system_daemon_clock();
    // A further stop request the thread watches (the process's); may be null.
    const kivo::libcommon::StopSignal* outer_stop = nullptr;
    MessageRing* ring = nullptr;
    kivo::libdecode::cModeS* mode_s = nullptr;
    kivo::libdecode::UATDecoder* uat = nullptr;
    DecoderSettingsMailbox* settings = nullptr;
    DfCounters* rx_stats = nullptr;
    libcommon_impl::MonitorImpl* monitor = nullptr;

    // Whether the flight list is due.
    std::function<bool()> generate_json;
    std::function<FeedFlags()> feed_flags;

    // The legacy feed, both or neither; feed_push takes what one pass produced.
    std::function<bool()> feed_is_ready;
    std::function<void(std::span<FeedPayload>)> feed_push;
    std::function<void(const kivo::libdecode::sAircraft&, const kivo::libdecode::ModeSMessage&,
                       std::int64_t)>
        mlat_push_message;
    // False while MLAT takes no frames (not registered with its server); empty: always taking.
    std::function<bool()> mlat_ready;
    // The end of a pass for MLAT (it lets the approved list go); may be empty.
    std::function<void()> mlat_end_pass;
    std::function<void(std::string&&)> push_flights_js;
    // The local outputs (the program's are acc_send and acc_send_30003).
    std::function<void(const kivo::libdecode::sAircraft&, const kivo::libdecode::ModeSMessage&,
                       std::string_view date)>
        decoded_text;
    std::function<void(kivo::libdecode::sAircraft&, unsigned char kind)> basestation;
};

// The processing thread's settings. Read once at start when left unset: g_output_type,
// g_start_mlat, g_min_msg_limit and the option lpmap.
struct ProcessingOptions {
    std::optional<int> output_type;
    std::optional<bool> start_mlat;
    std::optional<int> min_msg_limit;
    std::optional<bool> last_position_map;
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

    // tarsk: the tarsk controller, which may be empty.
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
