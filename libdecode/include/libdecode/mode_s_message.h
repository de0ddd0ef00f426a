// One received Mode-S frame with its receive time, as it passes between threads.

#pragma once

// The Mode-S frame record as the reader hands it on.

#include <cstdint>
#include <type_traits>

namespace kivo::libdecode {

// Receive time of a frame. Fixed 32-bit fields rather than the platform's timeval, whose
// width differs between the 32-bit ARM target and 64-bit build machines. The seconds are
// unsigned, so they hold past 2038-01-19 (until 2106); ages of them are taken in 64 bits.
struct sTimeval {
    std::uint32_t tv_sec = 0;  // seconds since the Unix epoch
    std::int32_t tv_usec = 0;  // microseconds within that second

    friend bool operator==(const sTimeval&, const sTimeval&) = default;
};

// What a frame's receive time rests on.
enum class e_timestamp_source_t : std::uint8_t {
    UNKNOWN = 0,
    SYSTEM_UNCERTAIN = 1,
    SYSTEM_VALIDATED = 2,
    GPS_UNCERTAIN = 3,
    GPS_VALIDATED = 4,
};

// "UNKNOWN" .. "GPS-VALIDATED" for the values 0 to 4; nullptr for any other value (such a value
// can come back from a recording), so callers must check before printing.
const char* timestamp_source_name(e_timestamp_source_t source);

// One received Mode-S frame. A plain value type: copied bytewise into the message ring and the
// recordings; `address` is a cache that get_addr() fills.
struct ModeSMessage {
    std::uint8_t frame[14];  // parity included; a short frame uses the first 7 bytes
    sTimeval receive_time;
    e_timestamp_source_t timestamp_source;
    std::uint32_t seconds_of_day;  // receiver timestamp: seconds since midnight
    std::uint32_t nanoseconds;     // receiver timestamp: nanoseconds within that second
    std::uint8_t timestamp_kind;   // which receiver clock produced the two fields above
    std::uint8_t signal_level;
    mutable std::uint32_t address;  // 0 until known; flag bits above bit 23 (see get_addr)

    // Flag bits of DF18 addresses that are not plain ICAO aircraft addresses.
    static constexpr std::uint32_t kFlagDf18Cf1 = 1u << 31;     // CF 1
    static constexpr std::uint32_t kFlagDf18Cf2Imf = 1u << 28;  // CF 2 with IMF set
    static constexpr std::uint32_t kFlagDf18Cf5 = 1u << 29;     // CF 5 with IMF clear

    unsigned get_df() const { return frame[0] >> 3; }
    bool is_long() const { return (frame[0] & 0x80) != 0; }
    bool is_short() const { return !is_long(); }
    unsigned length() const { return is_long() ? 14 : 7; }
    bool is_extended_squitter() const {
        const unsigned df = get_df();
        return df >= 17 && df <= 19;
    }

    // The aircraft address: the cached value when non-zero, else derived from the frame by
    // downlink format (and for DF18 by control field) and cached; 0 where the format carries
    // no usable address. Inline: it is asked several times for every frame.
    std::uint32_t get_addr() const {
        if (address == 0) {
            address = address_of_frame();
        }
        return address;
    }

    // The address the frame announces, with its DF18 flag bits; 0 when it announces none.
    std::uint32_t address_of_frame() const;

    // Copies `length` bytes (at most 14) into `frame` and sets the cached address.
    void set_frame(const unsigned char* bytes, unsigned length, unsigned address);
};
static_assert(std::is_trivially_copyable_v<ModeSMessage>);

}  // namespace kivo::libdecode
