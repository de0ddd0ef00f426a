// Decodes Radarcape status and GPS records for the GPS time side.

#include <sbs1tcp/receiver/radarcape_records.h>

#include <algorithm>
#include <bit>
#include <cstring>

namespace kivo::decoder {

namespace {

// Picks fields out of record bodies at fixed offsets. A status update overwrites the flag words
// from one byte and stamps the time given, while a GPS record is copied as bytes and decoded by
// float_at on request. The status path takes no length, so its body must hold at least 11 bytes.
constexpr unsigned kFlagsByte = 9;
constexpr unsigned kStatusByte = 10;
constexpr unsigned kGpsRecordStart = 4;

}  // namespace

void radarcape_status_info_t::update(const std::uint8_t* body,
                                     std::chrono::steady_clock::time_point now) {
    const std::uint8_t flags = body[kFlagsByte];
    flags_bit7 = flags & 0x80u;
    if (flags == 0) {
        // A receiver that reports nothing: every word says "unknown", the status stays.
        flags_bit0 = 2;
        flags_bits12 = 3;
        flags_bit3 = 2;
    } else {
        flags_bit0 = flags & 1u;
        // Bit 2 counts only when bit 1 is set: 0x04 gives 0, 0x02 gives 1 and 0x06 gives 2.
        flags_bits12 = (flags & 2u) == 0 ? 0 : ((flags & 4u) != 0 ? 2 : 1);
        flags_bit3 = (flags >> 3) & 1u;
        status = static_cast<std::int8_t>(body[kStatusByte]);
    }
    received = now;
}

beast_gps_info_t beast_gps_info_t::from_body(const std::uint8_t* body, unsigned body_length) {
    beast_gps_info_t info;
    if (body_length > kGpsRecordStart) {
        // A 21-byte body yields 17 bytes; the cap of 24 bounds longer ones.
        const unsigned available = std::min<unsigned>(body_length - kGpsRecordStart, 24);
        std::memcpy(info.bytes.data(), body + kGpsRecordStart, available);
    }
    return info;
}

float beast_gps_info_t::float_at(unsigned offset) const {
    // Assembled low byte first whatever the host's byte order: 00 00 80 3F gives 1.0. `offset` + 3
    // must lie within the bytes.
    const std::uint32_t bits =
        std::uint32_t{bytes[offset]} | (std::uint32_t{bytes[offset + 1]} << 8) |
        (std::uint32_t{bytes[offset + 2]} << 16) | (std::uint32_t{bytes[offset + 3]} << 24);
    return std::bit_cast<float>(bits);
}

}  // namespace kivo::decoder
