// TSIP framing and reports: timing flags, time validity, position hold and short packets.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <limits>
#include <numbers>
#include <vector>

#include <positioning/positioning_tsip_decoder.h>

#include "test_clock.h"

namespace kivo::positioning {
namespace {

using Bytes = std::vector<std::uint8_t>;

// DLE, id, the payload with every 0x10 doubled, DLE, ETX.
Bytes frame(std::uint8_t id, const Bytes& payload) {
    // The payload is doubled but the id is not: a payload of 10 under id 6D goes out as 10 6D 10
    // 10 10 03.
    Bytes out{0x10, id};
    for (const std::uint8_t b : payload) {
        out.push_back(b);
        if (b == 0x10) {
            out.push_back(0x10);
        }
    }
    out.push_back(0x10);
    out.push_back(0x03);
    return out;
}

// Appends the lowest bytes of value, highest first: 2316 (0x090C) in 2 bytes becomes 09 0C. The
// cast keeps the low eight bits after each shift.
void put_be(Bytes& out, std::uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) {
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
}

// 0x8F-AB payload (after the id): subcode, week time, week, UTC offset, flags, time, date.
Bytes primary_timing(std::uint8_t flags, int h, int m, int s, int day, int month, int year) {
    // The payload is 17 bytes. Week time, week number and offset are fixed and do not follow the
    // date passed in, so the date the tests see comes from the date fields. Seconds go before
    // minutes and hours, the reverse of the parameter order.
    Bytes p{0xAB};
    put_be(p, 345600, 4);  // time of week
    put_be(p, 2316, 2);    // week number
    put_be(p, 18, 2);      // UTC offset
    p.push_back(flags);
    p.push_back(static_cast<std::uint8_t>(s));
    p.push_back(static_cast<std::uint8_t>(m));
    p.push_back(static_cast<std::uint8_t>(h));
    p.push_back(static_cast<std::uint8_t>(day));
    p.push_back(static_cast<std::uint8_t>(month));
    put_be(p, static_cast<std::uint64_t>(year), 2);
    return p;
}

// 0x8F-AC payload: minor alarms, decoding status and the position in radians and metres.
Bytes supplemental_timing(std::uint16_t minor_alarms, std::uint8_t status, double lat_deg,
                          double lon_deg, double alt_m) {
    Bytes p{0xAC, 0x00, 0x00, 100};  // subcode, receiver mode, disciplining, survey progress
    put_be(p, 0, 4);                 // holdover
    put_be(p, 0, 2);                 // critical alarms
    put_be(p, minor_alarms, 2);
    p.push_back(status);
    // Fills with zeros up to offset 36, where the position starts: latitude at 36, longitude at
    // 44, altitude at 52 to 59. With the 8 bytes after it the payload comes to 68.
    p.resize(36, 0);  // activity, spares, PPS and clock offsets, DAC, temperature
    // bit_cast passes on the bit pattern of the double, so NaN and infinity can be sent as well as
    // ordinary numbers.
    put_be(p, std::bit_cast<std::uint64_t>(lat_deg * std::numbers::pi / 180.0), 8);
    put_be(p, std::bit_cast<std::uint64_t>(lon_deg * std::numbers::pi / 180.0), 8);
    put_be(p, std::bit_cast<std::uint64_t>(alt_m), 8);
    put_be(p, 0, 4);  // PPS quantisation error
    put_be(p, 0, 4);  // spare
    return p;
}

// The announced count and the entries sent are separate, so a test can make them disagree. An
// entry is 5 bytes: satellite i + 1, then the level 30 + i as a big-endian float.
Bytes signal_levels(std::uint8_t announced, int entries) {
    Bytes p{announced};
    for (int i = 0; i < entries; ++i) {
        p.push_back(static_cast<std::uint8_t>(i + 1));
        put_be(p, std::bit_cast<std::uint32_t>(30.0f + static_cast<float>(i)), 4);
    }
    return p;
}

// Feeds raw bytes through the callback and then calls process_buffer(), so a packet is decoded
// before feed() returns. The clock is declared first because the decoder holds a function reading
// it and must be destroyed before it.
class TsipTest : public ::testing::Test {
protected:
    void SetUp() override { decoder.set_steady_clock(clock.fn()); }
    void feed(const Bytes& bytes) {
        decoder.positioning_data_callback(bytes.data(), static_cast<unsigned>(bytes.size()));
        decoder.process_buffer();
    }
    testing::FakeSteadyClock clock;
    PositioningTsipDecoder decoder;
};

TEST_F(TsipTest, FramingTable) {
    struct Row {
        const char* what;
        Bytes bytes;
        unsigned satellites;  // from the last 0x6D taken
    };
    const Bytes garbage{0x55, 0x10, 0x77, 0x66, 0x10, 0x03};  // the tail of a torn packet
    // 250 data bytes of 0x70 would give 7 satellites if the packet were taken, which tells that
    // case apart from the 0 expected.
    Bytes oversized = frame(0x6D, Bytes(250, 0x70));
    Bytes after_oversized = oversized;
    const Bytes good = frame(0x6D, {0x50});
    after_oversized.insert(after_oversized.end(), good.begin(), good.end());
    Bytes resync = garbage;
    resync.insert(resync.end(), good.begin(), good.end());
    // The satellite count is the upper half of the byte: 0x40 gives 4, 0x50 gives 5 and 0x10 gives
    // 1. A new decoder starts at 0, so 0 means that no 0x6D was taken.
    const Row rows[] = {
        {"plain packet", frame(0x6D, {0x40}), 4},
        {"a data 0x10 travels doubled and arrives once", frame(0x6D, {0x10}), 1},
        {"a torn packet's tail resynchronises on its DLE ETX", resync, 5},
        {"a packet past 200 bytes is dropped whole", oversized, 0},
        {"the packet after an oversized one is taken", after_oversized, 5},
        {"DLE ETX as id is no packet", Bytes{0x10, 0x03, 0x40, 0x10, 0x03}, 0},
    };
    for (const Row& row : rows) {
        PositioningTsipDecoder fresh;
        fresh.positioning_data_callback(row.bytes.data(), static_cast<unsigned>(row.bytes.size()));
        fresh.process_buffer();
        EXPECT_EQ(fresh.satellites_used(), row.satellites) << row.what;
    }
}

TEST_F(TsipTest, PrimaryTimingFlags) {
    struct Row {
        const char* what;
        std::uint8_t flags;
        int time_status;
    };
    // Bit 0 stands for UTC time and bit 2 for time not set; 0x13 is 0x03 with bit 4 added. The
    // listener is called for all three rows, even the one whose time status is 1.
    const Row rows[] = {
        {"UTC time, UTC PPS, time set, user time off", 0x03, 2},
        {"GPS time and time not set", 0x04, 1},
        {"time entered by a user", 0x13, 2},
    };
    for (const Row& row : rows) {
        PositioningTsipDecoder fresh;
        std::vector<tm> seen;
        fresh.add_time_listener([&seen](tm* t) { seen.push_back(*t); });
        const Bytes bytes = frame(0x8F, primary_timing(row.flags, 12, 34, 56, 15, 6, 2024));
        fresh.positioning_data_callback(bytes.data(), static_cast<unsigned>(bytes.size()));
        fresh.process_buffer();
        EXPECT_EQ(fresh.time_status(), row.time_status) << row.what;
        ASSERT_EQ(seen.size(), 1u) << row.what;
        EXPECT_EQ(seen[0].tm_hour, 12);
        EXPECT_EQ(seen[0].tm_min, 34);
        EXPECT_EQ(seen[0].tm_sec, 56);
        EXPECT_EQ(seen[0].tm_mday, 15);
        EXPECT_EQ(seen[0].tm_mon, 5);
        EXPECT_EQ(seen[0].tm_year, 124);  // year bytes 07 E8
        EXPECT_EQ(fresh.get_time_as_string(), "12:34:56");
    }
}

TEST_F(TsipTest, TimeValidNeedsEveryCondition) {
    // PPS on before any primary timing packet does not make the time usable.
    feed(frame(0x8F, {0x4A, 0x01}));
    // The primary and supplemental packets are both good; the time is still not valid because the
    // PPS packet came too early. Its repeat below, now after a primary timing packet, completes
    // the set.
    feed(frame(0x8F, primary_timing(0x03, 1, 2, 3, 4, 5, 2024)));
    feed(frame(0x8F, supplemental_timing(0, 0, 48.1, 11.5, 500.0)));
    EXPECT_FALSE(decoder.is_time_valid()) << "time usable still false";
    feed(frame(0x8F, {0x4A, 0x01}));
    EXPECT_TRUE(decoder.is_time_valid());
    feed(frame(0x8F, primary_timing(0x01 | 0x04, 1, 2, 4, 4, 5, 2024)));
    EXPECT_FALSE(decoder.is_time_valid()) << "time not set";
    // No further PPS packet is needed: a timing packet with a bad flag makes the time invalid
    // without undoing the PPS state.
    feed(frame(0x8F, primary_timing(0x03, 1, 2, 5, 4, 5, 2024)));
    EXPECT_TRUE(decoder.is_time_valid());
    feed(frame(0x8F, primary_timing(0x02, 1, 2, 6, 4, 5, 2024)));
    EXPECT_FALSE(decoder.is_time_valid()) << "GPS time, not UTC";
    decoder.clear_state();
    EXPECT_FALSE(decoder.is_time_valid()) << "cleared on disconnect";
}

TEST_F(TsipTest, SupplementalTimingPositionHold) {
    feed(frame(0x8F, supplemental_timing(0, 0, 48.1173, 11.516667, 545.4)));
    double lat = 0, lon = 0, alt = 0;
    ASSERT_TRUE(decoder.get_position_if_valid(lat, lon, alt));
    EXPECT_NEAR(lat, 48.1173, 1e-9);
    EXPECT_NEAR(lon, 11.516667, 1e-9);
    EXPECT_DOUBLE_EQ(alt, 545.4);
    EXPECT_EQ(decoder.decoding_status(), "doing fixes");
    EXPECT_TRUE(decoder.antenna_present());

    clock.advance(std::chrono::seconds(2));
    // Status 1 with zero coordinates: a decoder that took the numbers from this packet would move
    // to 0, 0.
    feed(frame(0x8F, supplemental_timing(0, 1, 0, 0, 0)));
    EXPECT_TRUE(decoder.get_position_if_valid(lat, lon, alt)) << "2 s after a good fix: kept";
    EXPECT_EQ(decoder.decoding_status(), "don't have GPS time");
    EXPECT_NEAR(lat, 48.1173, 1e-9) << "a bad fix never moves the position";

    // 2 + 4 = 6 s since the last good fix, which is what the hold is measured from.
    clock.advance(std::chrono::seconds(4));
    feed(frame(0x8F, supplemental_timing(0, 1, 0, 0, 0)));
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "6 s after: cleared";

    feed(frame(0x8F, supplemental_timing(0, 0, 1, 2, 3)));
    EXPECT_TRUE(decoder.get_position_if_valid(lat, lon, alt));
    // Minor alarm bit 2 reports a shorted antenna. It clears the position at once, although the
    // status is 0 and no time has passed, so the hold does not apply.
    feed(frame(0x8F, supplemental_timing(1u << 2, 0, 1, 2, 3)));
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt)) << "antenna shorted";
    EXPECT_TRUE(decoder.antenna_shorted());
    feed(frame(0x8F, supplemental_timing(1u << 1, 12, 1, 2, 3)));
    EXPECT_FALSE(decoder.antenna_present()) << "antenna open";
    EXPECT_EQ(decoder.decoding_status(), "the chosen satellite is unusable");
}

// A fix whose numbers no receiver can mean counts as questionable: it never moves the position,
// and the last good one is held as long as after any bad fix.
TEST_F(TsipTest, ImplausibleFixIsRefused) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        const char* what;
        double lat, lon, alt;
    };
    const Row rows[] = {
        {"NaN altitude", 48.1, 11.5, kNaN},
        {"infinite latitude", std::numeric_limits<double>::infinity(), 11.5, 545.4},
        {"latitude past the pole", 91.0, 11.5, 545.4},
        {"longitude past the date line", 48.1, 181.0, 545.4},
        {"altitude beyond the range", 48.1, 11.5, 99999999999.0},
    };
    for (const Row& row : rows) {
        PositioningTsipDecoder fresh;
        // The rows share the fixture's clock, which moves on 6 s per row. Each new decoder gets
        // its good fix first, so only the time since then matters.
        fresh.set_steady_clock(clock.fn());
        auto feed_fresh = [&fresh](const Bytes& bytes) {
            fresh.positioning_data_callback(bytes.data(), static_cast<unsigned>(bytes.size()));
            fresh.process_buffer();
        };
        feed_fresh(frame(0x8F, supplemental_timing(0, 0, 48.1173, 11.516667, 545.4)));
        clock.advance(std::chrono::seconds(2));
        // Status 0 and no alarms say the fix is good, so the numbers alone must give it away.
        feed_fresh(frame(0x8F, supplemental_timing(0, 0, row.lat, row.lon, row.alt)));
        double lat = 0, lon = 0, alt = 0;
        EXPECT_TRUE(fresh.get_position_if_valid(lat, lon, alt)) << row.what << ": held";
        EXPECT_DOUBLE_EQ(alt, 545.4) << row.what;
        EXPECT_NE(fresh.get_status_as_string(';').find("Altitude: 545m;"), std::string::npos)
            << row.what;
        clock.advance(std::chrono::seconds(4));
        feed_fresh(frame(0x8F, supplemental_timing(0, 0, row.lat, row.lon, row.alt)));
        EXPECT_FALSE(fresh.get_position_if_valid(lat, lon, alt)) << row.what << ": 6 s after";
    }
}

TEST_F(TsipTest, SignalLevels) {
    struct Row {
        const char* what;
        Bytes payload;
        std::size_t recorded;
    };
    const Row rows[] = {
        {"12 announced and sent: only the first 8", signal_levels(12, 12), 8},
        {"8 announced, 2 sent: only those present", signal_levels(8, 2), 2},
        {"an entry cut short is not read",
         [] {
             // Three entries take 1 + 3 * 5 = 16 bytes; with one byte gone the last entry has 4 of
             // its 5, and 2 are recorded.
             Bytes p = signal_levels(3, 3);
             p.pop_back();
             return p;
         }(),
         2},
    };
    for (const Row& row : rows) {
        PositioningTsipDecoder fresh;
        const Bytes bytes = frame(0x47, row.payload);
        fresh.positioning_data_callback(bytes.data(), static_cast<unsigned>(bytes.size()));
        fresh.process_buffer();
        const auto sats = fresh.satellites();
        EXPECT_EQ(sats.size(), row.recorded) << row.what;
        if (!sats.empty()) {
            EXPECT_FLOAT_EQ(sats.begin()->second.level, 30.0f) << row.what;
        }
    }
}

TEST_F(TsipTest, HardwareText) {
    Bytes p{0x83};
    put_be(p, 0x01020310, 4);  // serial number, with a byte that travels stuffed
    p.insert(p.end(), {15, 6});
    put_be(p, 2024, 2);
    p.push_back(9);
    put_be(p, 3001, 2);
    const char id[] = "Thunderbolt E";
    // The text is sent without the NUL at its end, hence sizeof(id) - 1 = 13 in the length byte.
    p.push_back(sizeof(id) - 1);
    p.insert(p.end(), id, id + sizeof(id) - 1);
    feed(frame(0x1C, p));
    EXPECT_EQ(decoder.hardware_text(),
              "Hardware: Thunderbolt E, built: 2024-06-15 09:00, s/n: 16909072, version: 3001");
    EXPECT_TRUE(decoder.get_status_as_string(';').ends_with(";" + decoder.hardware_text()));

    // 5 of the 13 characters are gone, so 8 are left to read. The text must stop there and not go
    // on with characters from the packet before.
    p.resize(p.size() - 5);  // the length byte now claims more than was sent
    feed(frame(0x1C, p));
    EXPECT_EQ(decoder.hardware_text(),
              "Hardware: Thunderb, built: 2024-06-15 09:00, s/n: 16909072, version: 3001");
}

TEST_F(TsipTest, ShortPacketsChangeNothing) {
    struct Row {
        const char* what;
        std::uint8_t id;
        Bytes payload;
    };
    Bytes short_ab = primary_timing(0x03, 1, 2, 3, 4, 5, 2024);
    short_ab.pop_back();
    Bytes short_ac = supplemental_timing(0, 0, 10, 20, 30);
    // The altitude fills offsets 52 to 59, so 59 bytes stop one short of its end.
    short_ac.resize(59);
    // Each payload ends just before something its report needs. In the 0x1C row the twelve bytes
    // reach to the end of the version, and the length byte would be the thirteenth.
    const Row rows[] = {
        {"0x6D without its byte", 0x6D, {}},
        {"0x47 without a count", 0x47, {}},
        {"0x8F without a subcode", 0x8F, {}},
        {"0x8F-AB one byte short", 0x8F, short_ab},
        {"0x8F-AC without its altitude", 0x8F, short_ac},
        {"0x8F-4A without the PPS switch", 0x8F, {0x4A}},
        {"0x1C-83 without its length byte", 0x1C, {0x83, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    // Earlier packets leave bytes in the packet buffer; a short packet must not reuse them.
    feed(frame(0x8F, supplemental_timing(0, 0, 10, 20, 30)));
    // Together with the packet above, this sets what the loop looks for after each row: latitude
    // 10, and 7 satellites from 0x70.
    feed(frame(0x6D, {0x70}));
    for (const Row& row : rows) {
        int calls = 0;
        const auto id = decoder.add_time_listener([&calls](tm*) { ++calls; });
        feed(frame(row.id, row.payload));
        // The listener refers to calls, a local of this round, so it has to be removed before the
        // round ends.
        decoder.remove_time_listener(id);
        EXPECT_EQ(calls, 0) << row.what;
        EXPECT_EQ(decoder.satellites_used(), 7u) << row.what;
        EXPECT_EQ(decoder.time_status(), 0) << row.what;
        EXPECT_TRUE(decoder.hardware_text().empty()) << row.what;
        double lat = 0, lon = 0, alt = 0;
        ASSERT_TRUE(decoder.get_position_if_valid(lat, lon, alt)) << row.what;
        EXPECT_NEAR(lat, 10.0, 1e-9) << row.what;
    }
}

}  // namespace
}  // namespace kivo::positioning
