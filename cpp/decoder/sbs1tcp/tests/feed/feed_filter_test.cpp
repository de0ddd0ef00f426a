// The legacy feed's filter: which records the service's flags let through.

#include <cstdint>

#include <gtest/gtest.h>

#include <libdecode/aircraft.h>
#include <sbs1tcp/feed/feed_filter.h>

namespace kivo::decoder {
namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

TEST(FeedFilter, Rules) {
    struct Row {
        const char* what;
        FeedFlags flags;  // ground, nonadsb, timing_required, extended_addresses
        std::uint64_t valid;
        std::uint8_t on_ground;
        std::uint32_t address;
        std::uint8_t validated;
        bool passes;
    };
    const std::uint64_t pos = bit::mask(bit::position);
    const std::uint64_t gnd = bit::mask(bit::on_ground);
    const Row rows[] = {
        {"airborne with a position", {false, false, false, false}, pos, 0, 0x4840D6, 0, true},
        // Ground traffic only when asked for, and only once the state is known.
        {"on the ground", {false, false, false, false}, pos | gnd, 1, 0x4840D6, 0, false},
        {"ground fed", {true, false, false, false}, pos | gnd, 1, 0x4840D6, 0, true},
        {"ground flag without its bit", {false, false, false, false}, pos, 1, 0x4840D6, 0, true},
        // Aircraft without a position.
        {"no position", {false, false, false, false}, 0, 0, 0x4840D6, 0, false},
        {"no position, non-ADS-B fed", {false, true, false, false}, 0, 0, 0x4840D6, 0, true},
        // Addresses with flag bits above the 24 ICAO bits.
        {"extended address", {false, false, false, false}, pos, 0, 0x814840D6, 0, false},
        {"extended address fed", {false, false, false, true}, pos, 0, 0x814840D6, 0, true},
        // Timing required wants validated receive times.
        {"timing required, unvalidated", {false, false, true, false}, pos, 0, 0x4840D6, 0, false},
        {"timing required, validated", {false, false, true, false}, pos, 0, 0x4840D6, 1, true},
    };
    for (const Row& row : rows) {
        sAircraft record;
        record.valid = row.valid;
        record.on_ground = row.on_ground;
        record.address = row.address;
        record.timestamp_validated = row.validated;
        EXPECT_EQ(feed_filter_passes(record, row.flags), row.passes) << row.what;
    }
}

}  // namespace
}  // namespace kivo::decoder
