#pragma once

// The records of the coverage statistics and their byte layout.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>

// The coverage statistics' records: per aircraft address, the hits of one period and the coarse
// positions it was seen at, quantised to 16-bit latitude and longitude and 500-foot altitude steps.
namespace stats {

inline constexpr double kLatitudeStep = 180.0 / 65536;   // degrees per lat_q unit
inline constexpr double kLongitudeStep = 360.0 / 65536;  // degrees per lon_q unit
inline constexpr unsigned kAltitudeStepFt = 500;

// Rounded to nearest (ties away from zero); +90 and +180 wrap to -32768.
std::int16_t quantise_latitude(float latitude);
std::int16_t quantise_longitude(float longitude);
// The altitude read as unsigned, in 500-foot steps, low 8 bits: a negative altitude gives a
// large step count whose low byte is kept, 128000 ft and above wrap.
std::uint8_t quantise_altitude(int altitude_ft);

// One earlier position of an aircraft, in a singly linked list (newest first).
struct sMiniPos {
    static constexpr unsigned kSize = 5;  // serialised: i16 lat_q, i16 lon_q, u8 alt_q

    std::int16_t lat_q = 0;
    std::int16_t lon_q = 0;
    std::uint8_t alt_q = 0;
    sMiniPos* next = nullptr;

    // Writes the kSize bytes, little-endian; returns kSize.
    unsigned write_memory(std::uint8_t* dst) const;
    unsigned bit_distance(const sMiniPos& other) const;
};

// A fixed pool of positions; entries handed out stay valid until clear(). The array is
// reserved whole but becomes resident only page by page as entries are handed out, and clear()
// gives those pages back: a period with few aircraft does not keep the whole pool in memory.
class sMiniPosPool {
public:
    // Capacity 0 when the array cannot be allocated.
    explicit sMiniPosPool(std::uint32_t capacity);

    // Null when no entry is free.
    sMiniPos* get();
    // Frees every entry and zeroes it.
    void clear();

    std::uint32_t capacity() const { return m_capacity; }
    std::uint32_t free_count() const { return m_free; }

private:
    struct Unmap {
        std::size_t bytes;
        void operator()(std::byte* pages) const;
    };

    std::unique_ptr<std::byte, Unmap> m_pages;
    std::uint32_t m_capacity = 0;
    std::uint32_t m_free = 0;
};

// One aircraft in a period.
struct sMiniAC {
    static constexpr unsigned kHeadSize = 13;  // u32 address, u16 hits, u16 n, current position

    std::uint32_t address = 0;
    std::uint16_t hits = 0;
    std::uint16_t pos_count = 0;  // entries in `positions`
    std::int16_t lat_q = 0;       // current position
    std::int16_t lon_q = 0;
    std::uint8_t alt_q = 0;
    std::uint32_t spare = 0;
    sMiniPos* positions = nullptr;  // newest earlier position, owned by a pool

    // One text line; stdout when file is null.
    void print(std::FILE* file) const;
    // The serialised entry; stops at the first failing write. Returns 1.
    int write(std::FILE* file) const;
    // The serialised entry, cut to `room` bytes: nothing when the head does not fit, then whole
    // earlier positions only, and the written n counts exactly the positions written. Returns
    // the bytes written.
    unsigned write_memory(std::uint8_t* dst, unsigned room) const;
};

// By ascending address: the order the upload record lists the entries in.
using MINIACMAP = std::map<std::uint32_t, sMiniAC>;

}  // namespace stats
