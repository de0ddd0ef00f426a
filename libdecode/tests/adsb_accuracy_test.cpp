// Accuracy and integrity figures by type code, ADS-B version and supplement bits.

#include <gtest/gtest.h>

#include "es_test_support.h"
#include "libdecode/adsb_accuracy.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using testing::SquitterBuilder;
// Marks a figure the message did not supply. It has to differ from 0, which is a real result in
// several rows of the NIC table below.
constexpr std::uint8_t kUnset = ADSBAccuracy::kUnset;

// Runs detection on a record carrying `version` and supplement A, as the decoder does.
ADSBAccuracy detect(const SquitterBuilder& b, std::uint8_t version, std::uint8_t supplement_a,
                    unsigned df = 17, unsigned cf = 0) {
    // Format and control field are passed in by the caller rather than taken from the frame, so
    // one built message can be tried under several formats. The type code is the top five bits of
    // frame byte 4, where the ME field starts.
    const ModeSMessage m = b.message(0);
    ADSBAccuracy accuracy(version, supplement_a);
    accuracy.detect_accuracy(static_cast<unsigned char>(df), static_cast<unsigned char>(cf),
                             static_cast<unsigned char>(m.frame[4] >> 3), BitReader(m.frame + 4));
    return accuracy;
}

TEST(AdsbAccuracy, NicByTypeCodeVersionAndSupplements) {
    const struct {
        unsigned tc;
        std::uint8_t version, a;
        unsigned b_bit;  // ME bit 8 of the position message: supplement B in version 2
        std::uint8_t nic;
    } cases[] = {
        {0, 0, kUnset, 0, 0},
        {5, 2, kUnset, 0, 11},
        {6, 1, kUnset, 0, 10},
        {7, 0, 1, 0, 8},
        {7, 1, 1, 0, 9},
        {7, 2, 0, 0, 8},
        {8, 1, 1, 0, 0},
        {8, 2, 1, 0, 6},  // supplement C is never carried: 7 unreachable
        {8, 2, 0, 0, 0},
        {9, 0, kUnset, 0, 11},
        {10, 2, kUnset, 0, 10},
        {11, 0, 1, 1, 8},
        {11, 1, 1, 0, 9},
        {11, 2, 1, 1, 9},
        {11, 2, 1, 0, 8},
        {11, 2, 0, 1, 8},
        {12, 1, kUnset, 0, 7},
        {13, 2, kUnset, 0, 6},
        {14, 0, kUnset, 0, 5},
        {15, 0, kUnset, 0, 4},
        {16, 0, 1, 0, 1},
        {16, 1, 1, 0, 3},
        {16, 1, 0, 0, 2},
        {16, 2, 1, 1, 3},
        {16, 2, 1, 0, 2},
        {17, 2, kUnset, 0, 1},
        {18, 1, kUnset, 0, 0},
        {20, 0, kUnset, 0, 11},
        {21, 2, kUnset, 0, 10},
        {22, 1, kUnset, 0, 0},
        {4, 2, kUnset, 0, kUnset},  // identification: none
        {19, 0, kUnset, 0, kUnset},
        {11, 3, 1, 1, kUnset},  // versions above 2: none
    };
    // A fresh builder for each row keeps bits of one case from leaking into the next.
    for (const auto& c : cases) {
        SquitterBuilder b;
        b.type_code(c.tc).set(8, 8, c.b_bit);
        const auto accuracy = detect(b, c.version, c.a);
        // The braces turn the 8-bit values into int; streamed as they are, they would print as
        // characters.
        EXPECT_EQ(accuracy.nic, c.nic)
            << "TC " << c.tc << " v" << int{c.version} << " A " << int{c.a} << " B " << c.b_bit;
    }
}

TEST(AdsbAccuracy, VersionTwoOperationalStatusGovernsItsOwnFigures) {
    SquitterBuilder b;
    b.type_code(31).set(6, 8, 0);  // airborne
    // ME bits by figure: 31-32 SDA, 41-43 version, 44 supplement A, 45-48 NACp, 49-50 GVA, 51-52
    // SIL, 53 NIC baro and 55 SIL supplement. Detection starts with version 0, so these results
    // show that the version inside the message decides the layout.
    b.set(31, 32, 2).set(41, 43, 2).set(44, 44, 1).set(45, 48, 9).set(49, 50, 2);
    b.set(51, 52, 3).set(53, 53, 1).set(55, 55, 1);
    const auto a = detect(b, 0, kUnset);
    EXPECT_EQ(a.version, 2);
    EXPECT_EQ(a.gva, 2);
    EXPECT_EQ(a.sda, 2);
    EXPECT_EQ(a.nacp, 9);
    EXPECT_EQ(a.nic_supplement_a, 1);
    EXPECT_EQ(a.nic_baro, 1);
    EXPECT_EQ(a.sil, 3);
    EXPECT_EQ(a.sil_supplement, 1);
    EXPECT_EQ(a.nic, kUnset);
    EXPECT_EQ(a.subtype_code, 0);

    // Version 1 reads supplement A too, but no GVA, SDA or SIL supplement.
    const auto v1 = detect(SquitterBuilder(b).set(41, 43, 1), 0, kUnset);
    // The copied builder still has the GVA, SDA and SIL supplement bits set, so the unset results
    // below come from the version alone and not from empty fields.
    EXPECT_EQ(v1.nic_supplement_a, 1);
    EXPECT_EQ(v1.gva, kUnset);
    EXPECT_EQ(v1.sda, kUnset);
    EXPECT_EQ(v1.sil_supplement, kUnset);
    EXPECT_EQ(v1.sil, 3);

    // Versions 3 to 7: only the version itself.
    const auto v5 = detect(SquitterBuilder(b).set(41, 43, 5), 0, kUnset);
    EXPECT_EQ(v5.version, 5);
    EXPECT_EQ(v5.nacp, kUnset);
    EXPECT_EQ(v5.sil, kUnset);

    // Surface operational status: supplement C, no GVA or NIC baro.
    const auto surface = detect(SquitterBuilder(b).set(6, 8, 1).set(20, 20, 1), 0, kUnset);
    // The GVA and NIC baro bits are still set in this copy and the version is still 2; only the
    // surface subtype keeps them from being read.
    EXPECT_EQ(surface.nic_supplement_c, 1);
    EXPECT_EQ(surface.gva, kUnset);
    EXPECT_EQ(surface.nic_baro, kUnset);
}

TEST(AdsbAccuracy, TargetStateFiguresNeedTheMatchingVersion) {
    SquitterBuilder b;
    b.type_code(29).set(6, 7, 1).set(8, 8, 1).set(40, 43, 10).set(45, 46, 2);
    // The same message is read under three carried versions. Unlike operational status, it does
    // not bring its own version, so the value handed to the constructor decides whether its
    // figures count.
    const auto v2 = detect(b, 2, kUnset);
    EXPECT_EQ(v2.nacp, 10);
    EXPECT_EQ(v2.sil, 2);
    EXPECT_EQ(v2.sil_supplement, 1);
    const auto v1 = detect(b, 1, kUnset);
    EXPECT_EQ(v1.nacp, kUnset) << "subtype 1 is the version-2 layout";
    const auto v0 = detect(b, 0, kUnset);
    EXPECT_EQ(v0.nacp, kUnset);
}

TEST(AdsbAccuracy, SubtypesByFormatAndControlField) {
    SquitterBuilder status;
    status.type_code(31).set(6, 8, 0).set(41, 43, 2);
    EXPECT_EQ(detect(status, 0, kUnset, 18, 0).version, 2) << "DF18 CF0 counts";
    // The expected 0 is the version passed in: the 2 in the message is ignored.
    EXPECT_EQ(detect(status, 0, kUnset, 18, 2).version, 0) << "CF2: no subtype, no status";
    EXPECT_EQ(detect(status, 0, kUnset, 18, 5).subtype_code, kUnset);

    SquitterBuilder velocity;
    velocity.type_code(19).set(6, 8, 3).set(11, 13, 4);
    // Control field 5 hid the subtype of the operational status above, yet the velocity message
    // still yields its subtype and NACv. The control field rule therefore depends on the type
    // code.
    const auto v = detect(velocity, 0, kUnset, 18, 5);
    EXPECT_EQ(v.subtype_code, 3);
    EXPECT_EQ(v.nacv, 4);

    // Version and supplement A are both passed as 1 here, so the check on version tells an
    // untouched record from one reset to defaults.
    const auto df19 = detect(velocity, 1, 1, 19, 0);
    EXPECT_EQ(df19.type_code, kUnset) << "DF19 leaves the record as built";
    EXPECT_EQ(df19.nacv, kUnset);
    EXPECT_EQ(df19.version, 1);
}

// Runs three messages through one decoder and one record, and their order matters: the status
// message supplies the version and supplement A that the position message needs to work out its
// NIC.
TEST(AdsbAccuracy, DecoderCarriesVersionAndSupplementA) {
    cModeS decoder(nullptr);
    sAircraft aircraft;
    SquitterBuilder status;
    status.type_code(31).set(6, 8, 0).set(41, 43, 2).set(44, 44, 1).set(45, 48, 9);
    ASSERT_TRUE(decoder.decode(status.message(1'700'000'000), aircraft));
    EXPECT_FALSE(aircraft.updated & aircraft_bit::mask(aircraft_bit::nic));

    SquitterBuilder position;
    position.type_code(11).set(8, 8, 1).set(9, 20, 0xC38);
    ASSERT_TRUE(decoder.decode(position.message(1'700'000'001), aircraft));
    // Matches the row {11, 2, 1, 1, 9} of the NIC table. Had the version not been carried over,
    // type code 11 would be read as version 0, for which the table gives 8.
    EXPECT_EQ(aircraft.nic, 9) << "version 2 with supplements A and B";
    EXPECT_TRUE(aircraft.updated & aircraft_bit::mask(aircraft_bit::nic));
    EXPECT_EQ(aircraft.accuracy.nacp, kUnset) << "the other figures start afresh";
    EXPECT_EQ(aircraft.accuracy.version, 2);

    ASSERT_TRUE(decoder.decode(
        SquitterBuilder().type_code(19).set(6, 8, 1).set(11, 13, 2).message(1'700'000'002),
        aircraft));
    EXPECT_EQ(aircraft.accuracy.nacv, 2);
    // A velocity message carries no NIC, so the bit set by the position message must be gone while
    // the stored value remains.
    EXPECT_FALSE(aircraft.updated & aircraft_bit::mask(aircraft_bit::nic));
    EXPECT_EQ(aircraft.nic, 9) << "the record's NIC stays";
}

}  // namespace
}  // namespace kivo::libdecode
