// Applies the service's feed flags to aircraft records before they are fed.

#include <sbs1tcp/feed/feed_filter.h>

#include <timekeeping/clock_flags.h>

namespace kivo::decoder {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

FeedFlags current_feed_flags() {
    return {g_feed_ground.load(), g_feed_nonadsb.load(), g_feed_timing_required.load() != 0,
            g_feed_extended_addresses.load()};
}

// Each test can only reject, so a record passes when no test objects to it.
bool feed_filter_passes(const sAircraft& aircraft, const FeedFlags& flags) {
    // A nonzero on_ground counts only while its valid bit is set.
    if (!flags.ground && aircraft.on_ground != 0 &&
        (aircraft.valid & bit::mask(bit::on_ground)) != 0) {
        return false;
    }
    // Having a valid position is what decides here, not the record's source.
    if (!flags.nonadsb && (aircraft.valid & bit::mask(bit::position)) == 0) {
        return false;
    }
    // Addresses wider than 24 bits, such as 0x01ABCDEF, need the extended flag.
    if ((aircraft.address & 0xFF000000u) != 0 && !flags.extended_addresses) {
        return false;
    }
    return !(flags.timing_required && aircraft.timestamp_validated == 0);
}

bool network_feed_is_mobile() {
    return g_feed_mobile.load();
}

}  // namespace kivo::decoder
