#pragma once

#include <atomic>
#include <functional>

#include <kivo/proto/kivo.pb.h>
#include <libdecode/aircraft.h>
#include <sbs1tcp/feed_payload.h>

// Which aircraft records go to the legacy feed. The flags are the feed configuration's (written
// on its thread, read by the processing thread); g_feed_timing_required lives with the clock
// (timekeeping/clock_flags.h), which clears it offline.
namespace kivo::decoder {

extern std::atomic<bool> g_feed_ground;              // ground traffic is fed
extern std::atomic<bool> g_feed_nonadsb;             // aircraft without a position are fed
extern std::atomic<bool> g_feed_extended_addresses;  // non-ICAO (DF18) addresses are fed
extern std::atomic<bool> g_feed_mobile;              // the receiver is mobile

struct FeedFlags {
    bool ground = false;
    bool nonadsb = false;
    bool timing_required = false;
    bool extended_addresses = false;
};

// The flags as the feed configuration set them last.
FeedFlags current_feed_flags();

// False when the flags keep the record off the feed.
bool feed_filter_passes(const kivo::libdecode::sAircraft& aircraft, const FeedFlags& flags);

using FeedPayload = kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;

// A record that passes the filter, converted into a payload and handed to `push`; true when it
// was handed on.
bool feed_push_filtered(const kivo::libdecode::sAircraft& aircraft, const FeedFlags& flags,
                        const std::function<void(FeedPayload&&)>& push,
                        const ProgramClockNs& now = program_clock_ns);

}  // namespace kivo::decoder
