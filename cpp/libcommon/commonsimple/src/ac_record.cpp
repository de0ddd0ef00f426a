// Writes and reads the 32-byte aircraft and metadata records, field by field, little-endian.

#include "libcommon/ac_record.h"

#include <algorithm>
#include <bit>

namespace {

// Each store goes to an explicit byte offset, low byte first whatever the host's byte order.
// Offsets are not checked here, so every call must keep the offset plus the value's width inside
// the span.
class Writer {
public:
    explicit Writer(std::span<std::uint8_t> out) : m_out(out) {
        // Bytes that no field covers get a fixed value this way, such as 22, 23 and those from 28
        // on in a metadata record.
        std::fill(out.begin(), out.end(), 0);
    }
    void u8(std::size_t at, std::uint8_t v) { m_out[at] = v; }
    void u16(std::size_t at, std::uint16_t v) {
        m_out[at] = static_cast<std::uint8_t>(v);
        m_out[at + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    void u32(std::size_t at, std::uint32_t v) {
        for (std::size_t i = 0; i < 4; ++i) {
            m_out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
    // The bit pattern is stored, not a rounded or scaled number.
    void f32(std::size_t at, float v) { u32(at, std::bit_cast<std::uint32_t>(v)); }

private:
    std::span<std::uint8_t> m_out;
};

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> in) : m_in(in) {}
    std::uint8_t u8(std::size_t at) const { return m_in[at]; }
    std::uint16_t u16(std::size_t at) const {
        return static_cast<std::uint16_t>(m_in[at] | (m_in[at + 1] << 8));
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) {
            // Widened before the shift, because a byte of 0x80 or more moved up by 24 bits would
            // not fit in an int.
            v |= static_cast<std::uint32_t>(m_in[at + i]) << (8 * i);
        }
        return v;
    }
    float f32(std::size_t at) const { return std::bit_cast<float>(u32(at)); }

private:
    std::span<const std::uint8_t> m_in;
};

}  // namespace

void AC::write(std::span<std::uint8_t, kSize> out) const {
    Writer w(out);
    // The flag decides the layout of the first four bytes. With it the address takes all 32 bits
    // and the qualifier is not stored. Without it the address keeps its low 24 bits: 0xABCDEF with
    // qualifier 2 becomes 0xABCDEF02, stored as 02 EF CD AB.
    if ((flags & kExtendedAddress) != 0) {
        w.u32(0, address);
    } else {
        w.u32(0, (address << 8) | address_qualifier);
    }
    w.u16(4, altitude);
    w.f32(6, latitude);
    w.f32(10, longitude);
    w.u16(14, flags);
    w.u16(16, ground_speed_kt);
    w.u16(18, track_deg);
    w.u8(20, category);
    for (std::size_t i = 0; i < callsign.size(); ++i) {
        w.u8(21 + i, static_cast<std::uint8_t>(callsign[i]));
    }
    w.u8(29, status);
    w.u16(30, squawk);
}

AC AC::read(std::span<const std::uint8_t, kSize> in) {
    const Reader r(in);
    AC ac;
    // Read ahead of the address although it lies behind it, since the flag tells how bytes 0 to 3
    // are to be split.
    ac.flags = r.u16(14);
    if ((ac.flags & kExtendedAddress) != 0) {
        ac.address = r.u32(0);
    } else {
        ac.address = r.u32(0) >> 8;
        ac.address_qualifier = r.u8(0);
    }
    ac.altitude = r.u16(4);
    ac.latitude = r.f32(6);
    ac.longitude = r.f32(10);
    ac.ground_speed_kt = r.u16(16);
    ac.track_deg = r.u16(18);
    ac.category = r.u8(20);
    for (std::size_t i = 0; i < ac.callsign.size(); ++i) {
        ac.callsign[i] = static_cast<char>(r.u8(21 + i));
    }
    ac.status = r.u8(29);
    ac.squawk = r.u16(30);
    return ac;
}

void AC_METADATA::write(std::span<std::uint8_t, kSize> out) const {
    Writer w(out);
    w.u32(0, address);
    // A negative rate is stored as two's complement, so -64 becomes 0xFFC0; the cast to int16_t in
    // read turns it back into -64.
    w.u16(4, static_cast<std::uint16_t>(vertical_rate_fpm));
    w.u16(6, ias_kt);
    w.u16(8, tas_kt);
    w.u16(10, mach_x1000);
    w.u16(12, heading_x10);
    w.u16(14, selected_altitude_ft);
    w.u16(16, pressure_setting_x10);
    w.u8(18, nic);
    w.u8(19, nac_p);
    w.u8(20, sil);
    w.u8(21, signal_level);
    w.u32(24, message_count);
}

AC_METADATA AC_METADATA::read(std::span<const std::uint8_t, kSize> in) {
    const Reader r(in);
    AC_METADATA m;
    m.address = r.u32(0);
    m.vertical_rate_fpm = static_cast<std::int16_t>(r.u16(4));
    m.ias_kt = r.u16(6);
    m.tas_kt = r.u16(8);
    m.mach_x1000 = r.u16(10);
    m.heading_x10 = r.u16(12);
    m.selected_altitude_ft = r.u16(14);
    m.pressure_setting_x10 = r.u16(16);
    m.nic = r.u8(18);
    m.nac_p = r.u8(19);
    m.sil = r.u8(20);
    m.signal_level = r.u8(21);
    m.message_count = r.u32(24);
    return m;
}
