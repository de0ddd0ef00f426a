// The aircraft record's byte positions, and the metadata record's round trip.

#include "libcommon/ac_record.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstring>

namespace {

// Joins two bytes with the lower one first: 0x58 at the position and 0x98 after it give 0x9858,
// which is 39000. The index is not range-checked, so the position must be at most 30.
std::uint16_t u16(const std::array<std::uint8_t, 32>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Put together from two 16-bit reads, so the position needs no alignment; the floats below start
// at bytes 6 and 10.
std::uint32_t u32(const std::array<std::uint8_t, 32>& b, std::size_t at) {
    return static_cast<std::uint32_t>(u16(b, at)) |
           (static_cast<std::uint32_t>(u16(b, at + 2)) << 16);
}

// The coverage statistics read an aircraft record by these rules; the writer must match them.
TEST(AcRecord, BytesSitWhereTheCoverageStatisticsReadThem) {
    struct Case {
        std::uint32_t address;
        std::uint16_t flags;
        std::uint32_t stats_address;
        const char* what;
    };
    // The second address has its top bit set, which three bytes could not hold, so that row fails
    // if the flag does not select the four-byte form.
    const Case cases[] = {
        {0x4840D6, 0, 0x4840D6, "24-bit address in bytes 1..3"},
        {0x804840D6, AC::kExtendedAddress, 0x804840D6, "extended address: the whole word"},
    };
    for (const auto& c : cases) {
        AC ac;
        ac.address = c.address;
        ac.address_qualifier = 0x11;
        ac.flags = c.flags;
        ac.altitude = 37000 + 2000;
        ac.latitude = 51.47f;
        ac.longitude = -0.4543f;
        ac.callsign = {'K', 'L', 'M', '1', '2', '3', ' ', ' '};
        ac.status = AC::kNoAltitude;
        std::array<std::uint8_t, 32> b{};
        ac.write(b);
        // Decodes the address by hand instead of through AC::read. With bit 0x1000 clear, the
        // shift drops byte 0 and leaves bytes 1..3: D6 40 48 gives 0x4840D6.
        const std::uint32_t address = (u16(b, 14) & 0x1000) != 0 ? u32(b, 0) : (u32(b, 0) >> 8);
        EXPECT_EQ(address, c.stats_address) << c.what;
        EXPECT_EQ(u16(b, 4), 39000) << c.what;
        // Compares exact bits, so no tolerance is needed: the float must be stored unchanged.
        EXPECT_EQ(std::bit_cast<float>(u32(b, 6)), 51.47f) << c.what;
        EXPECT_EQ(std::bit_cast<float>(u32(b, 10)), -0.4543f) << c.what;
        EXPECT_EQ(b[29] & 1, 1) << c.what;
        // The callsign fills bytes 21 to 28 with no terminator, hence a comparison of exactly
        // eight bytes.
        EXPECT_EQ(std::memcmp(b.data() + 21, "KLM123  ", 8), 0) << c.what;

        // A round trip alone would still pass if writer and reader shared a wrong position, so it
        // comes after the fixed-position checks.
        const AC back = AC::read(b);
        EXPECT_EQ(back.address, c.address) << c.what;
        EXPECT_EQ(back.flags, c.flags) << c.what;
        EXPECT_EQ(back.callsign, ac.callsign) << c.what;
    }
}

TEST(AcRecord, MetadataRoundTrips) {
    AC_METADATA m;
    m.address = 0xABCDEF;
    m.vertical_rate_fpm = -1216;
    m.ias_kt = 250;
    m.mach_x1000 = 780;
    m.nic = 8;
    m.message_count = 123456;
    std::array<std::uint8_t, 32> b{};
    m.write(b);
    EXPECT_EQ(u32(b, 0), 0xABCDEFu);
    // The helper returns an unsigned value, 64320 for this rate; the cast turns it back into 65536
    // less, -1216.
    EXPECT_EQ(static_cast<std::int16_t>(u16(b, 4)), -1216);
    const AC_METADATA back = AC_METADATA::read(b);
    EXPECT_EQ(back.vertical_rate_fpm, -1216);
    EXPECT_EQ(back.mach_x1000, 780);
    EXPECT_EQ(back.nic, 8);
    EXPECT_EQ(back.message_count, 123456u);
}

}  // namespace
