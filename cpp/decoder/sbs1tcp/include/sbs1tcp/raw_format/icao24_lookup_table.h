// Numbers a chunk's addresses so repeats take one byte, without allocating.

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kivo::decoder::raw_writer {

// Numbers the addresses of one chunk in the order they first occur. Fixed in size, so
// registering never allocates: 256 buckets chosen by address bits 4 to 11, with the addresses
// that share a bucket chained through a pool of 256 overflow entries.
class Icao24LookUpTable {
public:
    static constexpr std::size_t kCapacity = 256;

    struct Entry {
        std::uint8_t number = 0;
        bool is_new = false;  // registered by this call
    };

    // Throws std::runtime_error for address 0, which marks an empty bucket, and
    // std::length_error for a new address once kCapacity addresses are registered.
    Entry register_address(std::uint32_t address);

    std::size_t size() const { return m_count; }
    void clear();

private:
    static constexpr std::uint16_t kNoNext = 0xFFFF;

    struct Slot {
        std::uint32_t address = 0;  // 0: empty
        std::uint8_t number = 0;
        std::uint16_t next = kNoNext;  // index into m_overflow
    };

    std::array<Slot, kCapacity> m_buckets{};
    std::array<Slot, kCapacity> m_overflow{};
    std::size_t m_overflow_used = 0;
    std::size_t m_count = 0;
};

}  // namespace kivo::decoder::raw_writer
