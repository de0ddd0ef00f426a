// Decides which aircraft records reach the legacy feed under the service's current flags.

#pragma once

#include <atomic>

#include <kivo/proto/kivo.pb.h>
#include <libdecode/aircraft.h>
#include <sbs1tcp/feed/feed_flags.h>
#include <sbs1tcp/feed/feed_payload.h>

// Which aircraft records go to the legacy feed, by the flags the feed configuration set last
// (sbs1tcp/feed_flags.h).
namespace kivo::decoder {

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

// Whether the feed configuration last said the receiver is mobile.
bool network_feed_is_mobile();

}  // namespace kivo::decoder
