// The enhanced-surveillance record's layout, loading back and merge rules.

#include "libdecode/extended_mode_s.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <vector>

namespace kivo::libdecode {
namespace {

using Rec = sExtendedModeS;

// Bits 0x40 and 0x80 belong to no slot. Bit 0x8000 is the extension: it announces a second mask
// half for the slots from 0x10000 up.
constexpr unsigned kAllSlots = 0x7FF3F;  // every slot bit, the extension included

// Nearly every byte has its own value, so a swapped or misplaced byte shows up in the layout test.
// The two slots from 0x10000 need their top bit set to count as present: 0x96 is the present bit
// plus 0x16.
Rec filled_record() {
    Rec r;
    r.word_0x1 = 0x0102;
    r.word_0x2 = 0x0304;
    r.word_0x4 = 0x0506;
    r.word_0x8 = 0x0708;
    r.word_0x10 = 0x090A;
    r.byte_0x20 = 0x0B;
    r.byte_0x4000 = 0x0C;
    r.word_0x100 = 0x0D0E;
    r.byte_0x200 = 0x0F;
    r.word_0x400 = 0x1011;
    r.pair_0x800 = {0x12, 0x13};
    r.flags = 0x45;  // slot 0x1000 = 5, ninth angle bit set
    r.word_0x2000 = 0x1415;
    r.byte_0x10000 = 0x96;
    r.byte_0x20000 = 0x97;
    // An angle code is the degrees plus one, which leaves 0 free to mean no angle: 0x118 is 280,
    // hence 279 degrees. The ninth bit is 0x40 in the flags byte, so angle and flags have to
    // travel together.
    r.angle = 0x18;  // with the ninth bit: code 0x118 (279 degrees)
    return r;
}

// The mask and unmasked_byte are left out, because a loaded or merged record may rightly differ
// there; tests that care about them check them separately.
void expect_same_slots(const Rec& a, const Rec& b) {
    EXPECT_EQ(a.word_0x1, b.word_0x1);
    EXPECT_EQ(a.word_0x2, b.word_0x2);
    EXPECT_EQ(a.word_0x4, b.word_0x4);
    EXPECT_EQ(a.word_0x8, b.word_0x8);
    EXPECT_EQ(a.word_0x10, b.word_0x10);
    EXPECT_EQ(a.byte_0x20, b.byte_0x20);
    EXPECT_EQ(a.byte_0x4000, b.byte_0x4000);
    EXPECT_EQ(a.word_0x100, b.word_0x100);
    EXPECT_EQ(a.byte_0x200, b.byte_0x200);
    EXPECT_EQ(a.word_0x400, b.word_0x400);
    EXPECT_EQ(a.pair_0x800, b.pair_0x800);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.word_0x2000, b.word_0x2000);
    EXPECT_EQ(a.byte_0x10000, b.byte_0x10000);
    EXPECT_EQ(a.byte_0x20000, b.byte_0x20000);
    EXPECT_EQ(a.angle, b.angle);
}

TEST(ExtendedModeS, StoreLayout) {
    const Rec r = filled_record();
    std::array<unsigned char, 32> out{};
    ASSERT_EQ(r.store(out.data(), Rec::kWord0x1, 32), 4u);
    EXPECT_EQ(out[0], 0x01);  // mask, little-endian
    EXPECT_EQ(out[1], 0x00);
    EXPECT_EQ(out[2], 0x02);  // slot 0x1, little-endian
    EXPECT_EQ(out[3], 0x01);

    // The flags byte follows 0x200 although 0x1000 was not asked for, so a reader must expect it
    // there. The size is 2 mask bytes, 1 for the slot, 1 for the flags and 2 for 0x2000.
    ASSERT_EQ(r.store(out.data(), Rec::kByte0x200 | Rec::kWord0x2000, 32), 2u + 1 + 1 + 2)
        << "0x200 brings the flags byte";
    EXPECT_EQ(out[2], 0x0F);
    EXPECT_EQ(out[3], 0x45);
    EXPECT_EQ(out[4], 0x15);

    // Slots are not stored in the order of their bits: 0x4000 follows 0x20, and the flags come
    // before 0x2000. The upper mask half stands just before the slots it announces, not beside the
    // lower half.
    ASSERT_EQ(r.store(out.data(), kAllSlots, 32), Rec::kMaxRecordBytes);
    const std::vector<unsigned char> expected{
        0x3F, 0xFF,                                      // mask bits 0-15
        0x02, 0x01, 0x04, 0x03, 0x06, 0x05, 0x08, 0x07,  // 0x1, 0x2, 0x4, 0x8
        0x0A, 0x09, 0x0B, 0x0C,                          // 0x10, 0x20, 0x4000
        0x0E, 0x0D, 0x0F, 0x11, 0x10, 0x12, 0x13,        // 0x100, 0x200, 0x400, 0x800
        0x45, 0x15, 0x14,                                // flags, 0x2000
        0x07, 0x00, 0x96, 0x97, 0x18,                    // mask bits 16-31, 0x10000, 0x20000, angle
    };
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.begin() + 29), expected);

    // The full record takes 29 bytes, yet a capacity of 31 is refused: the caller must offer 32,
    // and a return of 0 means that nothing was stored.
    EXPECT_EQ(r.store(out.data(), kAllSlots, 31), 0u) << "capacity below 32";
}

TEST(ExtendedModeS, LoadReadsBackAndRefusesCutRecords) {
    const Rec r = filled_record();
    std::array<unsigned char, 32> bytes{};
    const unsigned size = r.store(bytes.data(), kAllSlots, 32);

    Rec back;
    unsigned mask = 0;
    ASSERT_EQ(back.load(bytes.data(), mask, size), static_cast<int>(size));
    EXPECT_EQ(mask, kAllSlots);
    expect_same_slots(back, r);

    // Once the two mask bytes are there, every shorter length must be reported as -1, wherever the
    // cut falls. With 0 or 1 bytes there is no mask to read, and load returns 0, so a caller can
    // tell the end of the data from a damaged record.
    for (unsigned cut = 2; cut < size; ++cut) {
        Rec partial;
        EXPECT_EQ(partial.load(bytes.data(), mask, cut), -1) << cut;
    }
    Rec empty;
    EXPECT_EQ(empty.load(bytes.data(), mask, 1), 0);
    EXPECT_EQ(empty.load(bytes.data(), mask, 0), 0);

    // Mask 0x1: four bytes; three are not enough, and the slot keeps its old value.
    ASSERT_EQ(r.store(bytes.data(), Rec::kWord0x1, 32), 4u);
    Rec short_record;
    short_record.word_0x1 = 0x7777;
    EXPECT_EQ(short_record.load(bytes.data(), mask, 3), -1);
    EXPECT_EQ(short_record.word_0x1, 0x7777);
    EXPECT_EQ(short_record.load(bytes.data(), mask, 4), 4);
    EXPECT_EQ(short_record.word_0x1, 0x0102);
}

TEST(ExtendedModeS, WriteOneRecordToAFile) {
    // The deleter closes the temporary file even when an ASSERT leaves the test early.
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), std::fclose);
    ASSERT_NE(file, nullptr);
    const Rec r = filled_record();
    ASSERT_TRUE(r.write(file.get(), kAllSlots));
    // A stream open for both writing and reading must be repositioned before the first read after
    // a write.
    std::rewind(file.get());
    // The buffer is larger than a record, so surplus bytes in the file would show in the size.
    std::array<unsigned char, 64> bytes{};
    const auto size = std::fread(bytes.data(), 1, bytes.size(), file.get());
    ASSERT_EQ(size, Rec::kMaxRecordBytes);
    Rec back;
    unsigned mask = 0;
    EXPECT_EQ(back.load(bytes.data(), mask, static_cast<unsigned>(size)), 29);
    expect_same_slots(back, r);
    EXPECT_FALSE(r.write(nullptr, kAllSlots));
}

// The result of merge holds the bits of slots whose value changed, while the mask left in the
// record can also name a slot that was announced but stayed the same. For slots from 0x10000 up
// the result is the slot bit plus 0x8000, such as 0x18000, and the mask shows only 0x8000.
TEST(ExtendedModeS, MergeRules) {
    struct Case {
        Rec mine;
        Rec other;
        std::uint32_t result;
        Rec expected;  // slots compared; masks checked separately
        std::uint16_t mask;
        const char* what;
    };
    const auto rec = [](auto set) {
        Rec r;
        set(r);
        return r;
    };
    // Plain slots have no way to announce a zero, so 0 means no news there. Slots 0x1000, 0x2000
    // and 0x4000 count when the other record's mask names them. The two slots from 0x10000 rely on
    // their present bit, and the angle on a nonzero code. Codes run from 1 to 360, so 361 becomes
    // 1; code 300 is 0x12C, which merges as angle 0x2C plus the ninth bit in the flags.
    const Case cases[] = {
        {rec([](Rec& r) { r.word_0x1 = 5; }), rec([](Rec&) {}), 0,
         rec([](Rec& r) { r.word_0x1 = 5; }), 0, "a zero plain slot is no news"},
        {rec([](Rec& r) { r.word_0x1 = 5; }), rec([](Rec& r) { r.word_0x1 = 6; }), 0x1,
         rec([](Rec& r) { r.word_0x1 = 6; }), 0x1, "a different plain value replaces"},
        {rec([](Rec& r) { r.word_0x400 = 6; }), rec([](Rec& r) { r.word_0x400 = 6; }), 0,
         rec([](Rec& r) { r.word_0x400 = 6; }), 0, "the same plain value is no change"},
        {rec([](Rec&) {}), rec([](Rec& r) {
             // One nonzero half is enough for the pair to count as news, and the zero half is then
             // taken along with it.
             r.pair_0x800 = {0, 9};
         }),
         0x800, rec([](Rec& r) {
             r.pair_0x800 = {0, 9};
         }),
         0x800, "the pair is taken as one"},
        {rec([](Rec& r) { r.word_0x2000 = 3; }), rec([](Rec&) {}), 0,
         rec([](Rec& r) { r.word_0x2000 = 3; }), 0, "0x2000 not announced: kept"},
        {rec([](Rec& r) { r.word_0x2000 = 3; }), rec([](Rec& r) { r.mask = 0x2000; }), 0x2000,
         rec([](Rec&) {}), 0x2000, "0x2000 announced: even 0 is taken"},
        {rec([](Rec& r) { r.byte_0x4000 = 3; }), rec([](Rec& r) { r.mask = 0x4000; }), 0x4000,
         rec([](Rec&) {}), 0x4000, "0x4000 announced"},
        {rec([](Rec& r) { r.flags = 0x42; }), rec([](Rec& r) {
             // The upper flag bits stay with the receiving record, because 0x40 belongs to its
             // angle: 0x42 keeps 0x40 and takes 7, giving 0x47.
             r.flags = 0x07;
             r.mask = 0x1000;
         }),
         0x1000, rec([](Rec& r) { r.flags = 0x47; }), 0x1000,
         "0x1000 takes the low four flag bits only"},
        {rec([](Rec& r) { r.flags = 0x07; }), rec([](Rec& r) {
             r.flags = 0x07;
             r.mask = 0x1000;
         }),
         0, rec([](Rec& r) { r.flags = 0x07; }), 0x1000, "0x1000 unchanged still sets the mask"},
        {rec([](Rec&) {}), rec([](Rec& r) { r.byte_0x10000 = 0x05; }), 0, rec([](Rec&) {}), 0,
         "0x10000 without its present bit"},
        {rec([](Rec&) {}), rec([](Rec& r) { r.byte_0x10000 = 0x85; }), 0x18000,
         rec([](Rec& r) { r.byte_0x10000 = 0x85; }), 0x8000, "0x10000 present"},
        {rec([](Rec&) {}), rec([](Rec& r) { r.byte_0x20000 = 0x80; }), 0x28000,
         rec([](Rec& r) { r.byte_0x20000 = 0x80; }), 0x8000,
         "0x20000 present with value 0 into a record without it"},
        {rec([](Rec& r) { r.byte_0x20000 = 0x85; }), rec([](Rec& r) { r.byte_0x20000 = 0x85; }), 0,
         rec([](Rec& r) { r.byte_0x20000 = 0x85; }), 0, "0x20000 the same"},
        {rec([](Rec&) {}), rec([](Rec& r) { r.angle = 1; }), 0x48000,
         rec([](Rec& r) { r.angle = 1; }), 0x8000, "north into a record without an angle"},
        {rec([](Rec& r) { r.angle = 91; }), rec([](Rec& r) { r.angle = 91; }), 0,
         rec([](Rec& r) { r.angle = 91; }), 0, "the same angle"},
        {rec([](Rec& r) { r.angle = 91; }), rec([](Rec& r) { r.set_angle_code(361); }), 0x48000,
         rec([](Rec& r) { r.angle = 1; }), 0x8000, "code 361 wraps to north"},
        {rec([](Rec& r) { r.angle = 1; }), rec([](Rec& r) { r.set_angle_code(300); }), 0x48000,
         rec([](Rec& r) { r.set_angle_code(300); }), 0x8000, "nine-bit angle code"},
    };
    for (const auto& c : cases) {
        // The cases are const and merge changes the record it is called on, so each one works on a
        // copy.
        Rec mine = c.mine;
        EXPECT_EQ(mine.merge(c.other), c.result) << c.what;
        expect_same_slots(mine, c.expected);
        EXPECT_EQ(mine.mask, c.mask) << c.what;
    }
}

// This byte has no mask bit, so even 0 overwrites 7 and the return value of 0 does not reveal the
// change.
TEST(ExtendedModeS, MergeAlwaysTakesTheUnmaskedByte) {
    Rec mine;
    mine.unmasked_byte = 7;
    Rec other;
    other.unmasked_byte = 0;
    EXPECT_EQ(mine.merge(other), 0u);
    EXPECT_EQ(mine.unmasked_byte, 0);
}

}  // namespace
}  // namespace kivo::libdecode
