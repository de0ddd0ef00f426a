// A compact, storable record of an aircraft's enhanced-surveillance values.

#pragma once

// The compact record of enhanced-surveillance values.

#include <array>
#include <cstdint>
#include <cstdio>

namespace kivo::libdecode {

// A compact record of enhanced-surveillance values: value slots, each named by its bit in the
// presence mask, that can be merged, stored little-endian into a byte record and loaded back.
struct sExtendedModeS {
    // Presence-mask bits. kExtension says that one of the bits from 0x10000 up is in play.
    static constexpr std::uint32_t kWord0x1 = 0x1;
    static constexpr std::uint32_t kWord0x2 = 0x2;
    static constexpr std::uint32_t kWord0x4 = 0x4;
    static constexpr std::uint32_t kWord0x8 = 0x8;
    static constexpr std::uint32_t kWord0x10 = 0x10;
    static constexpr std::uint32_t kByte0x20 = 0x20;
    static constexpr std::uint32_t kWord0x100 = 0x100;
    static constexpr std::uint32_t kByte0x200 = 0x200;
    static constexpr std::uint32_t kWord0x400 = 0x400;
    static constexpr std::uint32_t kPair0x800 = 0x800;
    static constexpr std::uint32_t kFlags0x1000 = 0x1000;  // bits 3-0 of `flags`
    static constexpr std::uint32_t kWord0x2000 = 0x2000;
    static constexpr std::uint32_t kByte0x4000 = 0x4000;
    static constexpr std::uint32_t kExtension = 0x8000;
    static constexpr std::uint32_t kByte0x10000 = 0x10000;  // bit 7 present, bits 6-0 value
    static constexpr std::uint32_t kByte0x20000 = 0x20000;  // bit 7 present, bits 6-0 value
    static constexpr std::uint32_t kAngle = 0x40000;

    // The longest stored record, and the room store() insists on.
    static constexpr unsigned kMaxRecordBytes = 29;
    static constexpr unsigned kStoreCapacity = 32;

    std::uint16_t word_0x1 = 0;
    std::uint16_t word_0x2 = 0;
    std::uint16_t word_0x4 = 0;
    std::uint16_t word_0x8 = 0;
    std::uint16_t word_0x10 = 0;
    std::uint8_t byte_0x20 = 0;
    std::uint8_t byte_0x4000 = 0;
    std::uint8_t unmasked_byte = 0;  // always taken over by merge; never stored
    std::uint16_t word_0x100 = 0;
    std::uint8_t byte_0x200 = 0;
    std::uint16_t word_0x400 = 0;
    std::array<std::uint8_t, 2> pair_0x800{};
    std::uint8_t flags = 0;  // bits 3-0 slot 0x1000; bit 6 the angle code's ninth bit
    std::uint16_t word_0x2000 = 0;
    std::uint8_t byte_0x10000 = 0;
    std::uint8_t byte_0x20000 = 0;
    std::uint8_t angle = 0;  // low eight bits of the angle code: 0 none, else degrees + 1
    std::uint16_t mask = 0;  // bits 0-15 of the presence mask

    // The nine-bit angle code: 0 none, 1 to 360 degrees + 1.
    unsigned angle_code() const;
    void set_angle_code(unsigned code);

    // Takes over the values `other` brings; returns the mask bits of the slots that changed.
    std::uint32_t merge(const sExtendedModeS& other);

    // The slots `mask` names, little-endian, behind the mask's low 16 bits. Returns the bytes
    // written; 0, writing nothing, when capacity is below kStoreCapacity.
    unsigned store(unsigned char* out, unsigned mask, unsigned capacity) const;

    // One store() record written with one fwrite; true when all of it was written.
    bool write(std::FILE* file, unsigned mask) const;

    // Reads a store() record of at most `size` bytes into this record and its mask into `mask`.
    // Returns the bytes read; 0 for fewer than 2 bytes; -1 for a truncated record, keeping the
    // slots read before the cut.
    int load(const unsigned char* in, unsigned& mask, unsigned size);
};

}  // namespace kivo::libdecode
