// Works out the accuracy and integrity figures each kind of squitter carries.

#include "libdecode/adsb_accuracy.h"

#include "libdecode/adsb_message_type.h"

namespace kivo::libdecode {

namespace {

using Types = ADSBMessageTypeIdentifier;

// Takes ME bit numbers counted from 1, both ends included, and shifts them to the reader's
// positions counted from 0: ME bits 41 to 43 are read at positions 40 to 42. The result is cut to
// 8 bits, so a wider field would lose its high bits.
std::uint8_t field(const BitReader& me, unsigned short first_me_bit, unsigned short last_me_bit) {
    return static_cast<std::uint8_t>(me.get_value(first_me_bit - 1, last_me_bit - 1));
}

std::uint8_t bit(const BitReader& me, unsigned short me_bit) {
    return static_cast<std::uint8_t>(me.get_bit(me_bit - 1));
}

// One cell of the NIC table: a base value and the supplement bits that add to it.
enum class NicAdd : std::uint8_t {
    None,
    A,          // + supplement A
    AandB,      // + 1 when supplements A and B are both set
    SurfaceAC,  // 7 with A and C, 6 with exactly one of them, else the base (0)
};
struct NicCell {
    // Signed so that -1 can stand apart from a real NIC of 0, which several rows hold.
    std::int8_t base;  // -1: the type code carries no NIC
    NicAdd add;
};
// A cell of this kind makes apply_nic_table leave `nic` alone, so a velocity or identification
// message does not wipe the value the last position message gave.
constexpr NicCell kNone{-1, NicAdd::None};
constexpr NicCell fixed(std::int8_t n) {
    return {n, NicAdd::None};
}

// NIC by type code (rows) and ADS-B version 0, 1, 2 (columns).
constexpr NicCell kNicTable[32][3] = {
    {fixed(0), fixed(0), fixed(0)},                  // 0
    {kNone, kNone, kNone},                           // 1 identification
    {kNone, kNone, kNone},                           // 2
    {kNone, kNone, kNone},                           // 3
    {kNone, kNone, kNone},                           // 4
    {fixed(11), fixed(11), fixed(11)},               // 5 surface
    {fixed(10), fixed(10), fixed(10)},               // 6
    {fixed(8), {8, NicAdd::A}, {8, NicAdd::A}},      // 7
    {fixed(0), fixed(0), {0, NicAdd::SurfaceAC}},    // 8
    {fixed(11), fixed(11), fixed(11)},               // 9 airborne, baro
    {fixed(10), fixed(10), fixed(10)},               // 10
    {fixed(8), {8, NicAdd::A}, {8, NicAdd::AandB}},  // 11
    {fixed(7), fixed(7), fixed(7)},                  // 12
    {fixed(6), fixed(6), fixed(6)},                  // 13
    {fixed(5), fixed(5), fixed(5)},                  // 14
    {fixed(4), fixed(4), fixed(4)},                  // 15
    {fixed(1), {2, NicAdd::A}, {2, NicAdd::AandB}},  // 16
    {fixed(1), fixed(1), fixed(1)},                  // 17
    {fixed(0), fixed(0), fixed(0)},                  // 18
    {kNone, kNone, kNone},                           // 19 velocity
    {fixed(11), fixed(11), fixed(11)},               // 20 airborne, GNSS
    {fixed(10), fixed(10), fixed(10)},               // 21
    {fixed(0), fixed(0), fixed(0)},                  // 22
    {kNone, kNone, kNone},                           // 23
    {kNone, kNone, kNone},                           // 24
    {kNone, kNone, kNone},                           // 25
    {kNone, kNone, kNone},                           // 26
    {kNone, kNone, kNone},                           // 27
    {kNone, kNone, kNone},                           // 28 aircraft status
    {kNone, kNone, kNone},                           // 29 target state
    {kNone, kNone, kNone},                           // 30
    {kNone, kNone, kNone},                           // 31 operational status
};

}  // namespace

bool ADSBAccuracy::is_operational_status() const {
    return Types::is_operational_status_message(type_code, subtype_code);
}

bool ADSBAccuracy::is_airborne_operational_status() const {
    return Types::is_operational_status_message_airborne(type_code, subtype_code);
}

bool ADSBAccuracy::is_target_state_and_status() const {
    return Types::is_target_state_and_status_message(type_code, subtype_code, version);
}

// Shared by NACp and SIL, which sit at different bits in the two status messages. `figure` is
// written only when the message carries it; otherwise the value from an earlier message stays.
void ADSBAccuracy::read_status_figure(std::uint8_t& figure, const BitReader& me,
                                      MeBits target_state_bits,
                                      MeBits operational_status_bits) const {
    if (version != 1 && version != 2) {
        return;
    }
    if (is_target_state_and_status()) {
        figure = field(me, target_state_bits.first, target_state_bits.last);
    } else if (is_operational_status()) {
        figure = field(me, operational_status_bits.first, operational_status_bits.last);
    }
}

void ADSBAccuracy::detect_subtype_code(unsigned char df, unsigned char cf, unsigned char type_code_,
                                       const BitReader& me) {
    // Reset first, so that a type code without a subtype, or a control field not listed below,
    // cannot keep the subtype of the previous message.
    subtype_code = kUnset;
    const bool full_set = df == 17 || (df == 18 && (cf == 0 || cf == 1 || cf == 6));
    // With these control fields only type code 19 gets a subtype; a type 31 message, for example,
    // leaves it unset.
    const bool velocity_only = df == 18 && (cf == 2 || cf == 5);
    switch (type_code_) {
        case 19:
            if (full_set || velocity_only) {
                subtype_code = field(me, 6, 8);
            }
            break;
        case 23:
        case 24:
        case 28:
        case 30:
        case 31:
            if (full_set) {
                subtype_code = field(me, 6, 8);
            }
            break;
        case 29:
            if (full_set) {
                // Two bits here, not three: ME bit 8 of this message is the SIL supplement, read
                // in detect_sil_supplement_bit.
                subtype_code = field(me, 6, 7);
            }
            break;
        default:
            break;
    }
}

void ADSBAccuracy::detect_ADSB_version(const BitReader& me) {
    if (is_operational_status()) {
        // Three bits, so 3 to 7 can be stored too; the version checks in the other methods then
        // match nothing and the figures tied to a version keep their old values.
        version = field(me, 41, 43);
    }
}

void ADSBAccuracy::detect_gva(const BitReader& me) {
    if (version == 2 && is_airborne_operational_status()) {
        gva = field(me, 49, 50);
    }
}

void ADSBAccuracy::detect_nacp(const BitReader& me) {
    // Four bits, 0 to 15, in either message. ME bits 41 to 43 are the version in an operational
    // status message but part of NACp in a target state message, so the message kind must be
    // settled before reading.
    read_status_figure(nacp, me, {40, 43}, {45, 48});
}

void ADSBAccuracy::detect_nacv(const BitReader& me) {
    // Needs neither a version nor a subtype, so it also works before any operational status
    // message has arrived.
    if (type_code == 19) {
        nacv = field(me, 11, 13);
    }
}

void ADSBAccuracy::detect_nic_baro(const BitReader& me) {
    if ((version == 1 || version == 2) && is_airborne_operational_status()) {
        nic_baro = bit(me, 53);
    }
}

void ADSBAccuracy::detect_nic_supplement_bit_v1(const BitReader& me) {
    if (version == 1 && is_operational_status()) {
        nic_supplement_a = bit(me, 44);
    }
}

// The supplements arrive in different messages: A and C with the operational status, B with the
// barometric position message itself. They are therefore kept between messages, and detect_nic
// combines the stored A and C with the B just read.
void ADSBAccuracy::detect_nic_supplement_bits_v2(const BitReader& me) {
    if (version != 2) {
        return;
    }
    if (is_operational_status()) {
        nic_supplement_a = bit(me, 44);
        if (subtype_code == 1) {
            nic_supplement_c = bit(me, 20);
        }
    } else if (Types::is_airborne_position_message_baro_altitude(type_code)) {
        nic_supplement_b = bit(me, 8);
    }
}

void ADSBAccuracy::apply_nic_table(unsigned column) {
    // The table has 32 rows; a larger type code would index past its end.
    if (type_code >= 32) {
        return;
    }
    const NicCell cell = kNicTable[type_code][column];
    if (cell.base < 0) {
        return;
    }
    // Any stored value other than 1 counts as a clear bit, so a supplement not yet received adds
    // nothing.
    const int a = nic_supplement_a == 1;
    const int b = nic_supplement_b == 1;
    const int c = nic_supplement_c == 1;
    int value = cell.base;
    switch (cell.add) {
        case NicAdd::None:
            break;
        case NicAdd::A:
            value += a;
            break;
        case NicAdd::AandB:
            // Type code 11 in version 2 gives 8 + 1 = 9 with both bits set, but stays at 8 with A
            // alone; in version 1 A alone is enough for 9.
            value += a & b;
            break;
        case NicAdd::SurfaceAC:
            // Replaces the base instead of adding to it: type code 8 in version 2 gives 7 for A
            // and C, 6 for either one and 0 for neither.
            value = a + c == 2 ? 7 : (a + c == 1 ? 6 : cell.base);
            break;
    }
    nic = static_cast<std::uint8_t>(value);
}

void ADSBAccuracy::detect_nic_v0() {
    apply_nic_table(0);
}

void ADSBAccuracy::detect_nic_v1() {
    apply_nic_table(1);
}

void ADSBAccuracy::detect_nic_v2() {
    apply_nic_table(2);
}

// The version picks the table column. Supplements left over from another version do no harm, since
// column 0 uses none and column 1 only A. Any version above 2 leaves `nic` unchanged.
void ADSBAccuracy::detect_nic() {
    switch (version) {
        case 0:
            detect_nic_v0();
            break;
        case 1:
            detect_nic_v1();
            break;
        case 2:
            detect_nic_v2();
            break;
        default:
            break;
    }
}

void ADSBAccuracy::detect_sda(const BitReader& me) {
    if (version == 2 && is_operational_status()) {
        sda = field(me, 31, 32);
    }
}

void ADSBAccuracy::detect_sil(const BitReader& me) {
    // Two bits, 0 to 3, taken under the same version rule as NACp.
    read_status_figure(sil, me, {45, 46}, {51, 52});
}

void ADSBAccuracy::detect_sil_supplement_bit(const BitReader& me) {
    if (version != 2) {
        return;
    }
    if (is_target_state_and_status()) {
        sil_supplement = bit(me, 8);
    } else if (is_operational_status()) {
        sil_supplement = bit(me, 55);
    }
}

// Call it for each message of one aircraft on the same object, because version and supplements
// from earlier messages decide how later ones are read.
void ADSBAccuracy::detect_accuracy(unsigned char df, unsigned char cf, unsigned char type_code_,
                                   const BitReader& me) {
    // Other formats return before anything is touched, so type code, subtype and all figures still
    // describe the last accepted message.
    if (df != 17 && df != 18) {
        return;
    }
    // Type code and subtype must be stored before the calls below, which use them to recognise the
    // message kind; the supplement bits must in turn be read before detect_nic uses them.
    type_code = type_code_;
    detect_subtype_code(df, cf, type_code_, me);
    // A version read from this message governs the figures that follow it.
    detect_ADSB_version(me);
    detect_gva(me);
    detect_nacp(me);
    detect_nacv(me);
    detect_nic_baro(me);
    detect_nic_supplement_bit_v1(me);
    detect_nic_supplement_bits_v2(me);
    detect_nic();
    detect_sda(me);
    detect_sil(me);
    detect_sil_supplement_bit(me);
}

}  // namespace kivo::libdecode
