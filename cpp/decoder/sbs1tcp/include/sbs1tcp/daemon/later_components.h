// Hooks start-up fills for components not wired in directly; empty ones do nothing.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>
#include <sbs1tcp/feed/reconfigure_seams.h>
#include <sbs1tcp/mlat/mlat_compatibility.h>
#include <sbs1tcp/processing/df_stats_file.h>

namespace kivo::decoder {

// What components that this build does not have yet give the receiver configuration step, the
// clock synchronisation and the main loop. Until a component is built its member stays empty:
// it does nothing, or reads as nothing.
struct LaterComponents {
    // The web interface: g_web_server.configure(), and its stop.
    std::function<void()> web_server_configure;
    std::function<void()> stop_web_server;
    // MLAT: mlat_mark_receiver_compatibility, and g_mlat_gps_time (GPS time valid for MLAT).
    std::function<void(eMLATcompatibility)> mlat_mark_receiver_compatibility;
    std::function<bool()> mlat_gps_time;
    // The reader: the fill count of g_msg_ring.
    std::function<std::size_t()> msg_ring_length;
    // The UAT reader of receiver types 11 and 12 (it pushes into g_msg_ring): start, stop.
    std::function<void()> start_uat_reader;
    std::function<void()> stop_uat_reader;
    // The processing thread: g_rx_stats.
    DfCounters* rx_stats = nullptr;
    // Where the feed configuration goes: the processing thread's decoder and MLAT.
    ReconfigureSeams feed_configuration;
    // The processing thread's hand-offs: MLAT's mlat_push_message (and whether MLAT takes
    // frames at all), and the web server's push_flights_js of g_web_server.
    std::function<void(const kivo::libdecode::sAircraft&, const kivo::libdecode::ModeSMessage&,
                       std::int64_t)>
        mlat_push_message;
    std::function<bool()> mlat_ready;
    std::function<void()> mlat_end_pass;
    std::function<void(std::string&&)> push_flights_js;
};

}  // namespace kivo::decoder
