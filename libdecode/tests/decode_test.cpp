// What one decode does to a record in general, and the reference position settings.

#include <gtest/gtest.h>

#include <test_support/frame_from_hex.h>
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

// A true return does not mean that the record changed; callers have to look at the updated mask
// for that.
TEST(Decode, FormatsWithoutDecodableContentUpdateNothing) {
    cModeS decoder(BDSGuesserFactory{}.create_bds_guesser());
    const struct {
        const char* hex;
        const char* what;
    } cases[] = {
        {"5D4840D6F8740F", "DF11 all-call reply"},
        {"80001030000000000000000000C0", "DF16"},
        {"C0ABCDEF000000000000000000C0", "DF24"},
        {"8D4840D6B8000000000000000000", "DF17 type code 23 (test message)"},
        {"90ABCDEFF0000000000000000000", "DF18 type code 30"},
        {"98ABCDEF000000000000000000C0", "DF19"},
        {"A8000AAA00000000000000723916", "DF21 with register 1,C, which the record does not keep"},
    };
    for (const auto& c : cases) {
        sAircraft aircraft;
        // Both masks start with all bits set, so a decode that returned early without clearing
        // them would be caught.
        aircraft.updated = ~0ull;
        aircraft.changed = ~0ull;
        EXPECT_TRUE(decoder.decode(testing::frame_from_hex(c.hex, 1'700'000'000), aircraft))
            << c.what;
        EXPECT_EQ(aircraft.updated, 0u) << c.what;
        EXPECT_EQ(aircraft.changed, 0u) << c.what;
        EXPECT_EQ(aircraft.valid, 0u) << c.what;
        EXPECT_EQ(aircraft.last_message_time, sTimeval{}) << c.what << ": nothing to stamp";
    }
}

// A decoder without a BDS guesser is enough for this DF5 reply, which carries only an identity
// code and no register.
TEST(Decode, FinishesMasksAndTimesOfAnUpdate) {
    cModeS decoder(nullptr);
    sAircraft aircraft;
    auto frame = testing::frame_from_hex("28000AAA02E41F", 2'000'000'000);
    // The fraction of a second shows which times keep it: last_message_time does, while the
    // entries of update_time hold whole seconds. The history sample below is also at the full
    // second, without the extra 250'000'000 nanoseconds.
    frame.receive_time.tv_usec = 250'000;
    ASSERT_TRUE(decoder.decode(frame, aircraft));
    const std::uint64_t bits = mask(aircraft_bit::squawk) | mask(aircraft_bit::mode_a_code);
    EXPECT_EQ(aircraft.valid, bits);
    EXPECT_EQ(aircraft.update_time[aircraft_bit::squawk], 2'000'000'000u);
    EXPECT_EQ(aircraft.update_time[aircraft_bit::mode_a_code], 2'000'000'000u);
    EXPECT_EQ(aircraft.last_message_time, frame.receive_time);
    EXPECT_EQ(aircraft.had_position, 0);
    // Sample times are 64-bit nanoseconds even where long is 32 bits.
    EXPECT_EQ(aircraft.squawk_history.newest()->time, 2'000'000'000'000'000'000);

    // The next decode starts from clear updated and changed masks but keeps `valid`.
    ASSERT_TRUE(decoder.decode(testing::frame_from_hex("5D4840D6F8740F", 2'000'000'001), aircraft));
    EXPECT_EQ(aircraft.updated, 0u);
    EXPECT_EQ(aircraft.valid, bits);
    // The DF11 frame arrived a second later but updated nothing, so the time still belongs to the
    // DF5 reply. It is the time of the last update, not of the last frame.
    EXPECT_EQ(aircraft.last_message_time, frame.receive_time);
}

TEST(Decoder, ReferencePositionSettings) {
    cModeS decoder(nullptr);
    EXPECT_FALSE(decoder.getReferencePosition().has_reference);
    decoder.setReferencePosition(52.3, 4.76, 12.0);
    // This is a copy, so it has to be fetched again after the position is cleared.
    auto reference = decoder.getReferencePosition();
    EXPECT_TRUE(reference.has_reference);
    EXPECT_EQ(reference.lat, 52.3);
    EXPECT_EQ(reference.lon, 4.76);
    EXPECT_EQ(reference.alt, 12.0);

    decoder.clearReferencePosition();
    reference = decoder.getReferencePosition();
    EXPECT_FALSE(reference.has_reference);
    // Since old coordinates survive clearing, has_reference must be checked before lat, lon or alt
    // is used.
    EXPECT_EQ(reference.lat, 52.3) << "clearing keeps the stored values";

    cModeS second(nullptr);
    EXPECT_FALSE(second.getReferencePosition().has_reference) << "decoders are independent";
}

}  // namespace
}  // namespace kivo::libdecode
