// Quantises positions for the coverage statistics records and writes their byte layout.

#include "libcommon/stats_records.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace stats {

namespace {

// Rounds to the nearest step, with halves going away from zero.
std::int16_t quantise(float value, double step) {
    // Through 32 bits first: the quantised value wraps at 16 bits by design.
    const auto steps = static_cast<std::int32_t>(std::lround(value / step));
    // The unsigned step in between keeps the low 16 bits: 40000 steps come out as -25536, and
    // 70000 as 4464.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(steps));
}

// Writes the low byte first whatever the host's byte order: 0x1234 becomes 34 12. The readers in
// the report expect this order.
void put_u16(std::uint8_t* dst, std::uint16_t v) {
    dst[0] = static_cast<std::uint8_t>(v);
    dst[1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::uint8_t* dst, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// Fills five bytes: latitude, longitude, then altitude. Entry heads and list entries share this
// layout.
void put_position(std::uint8_t* dst, std::int16_t lat_q, std::int16_t lon_q, std::uint8_t alt_q) {
    put_u16(dst, static_cast<std::uint16_t>(lat_q));
    put_u16(dst + 2, static_cast<std::uint16_t>(lon_q));
    dst[4] = alt_q;
}

}  // namespace

std::int16_t quantise_latitude(float latitude) {
    return quantise(latitude, kLatitudeStep);
}

std::int16_t quantise_longitude(float longitude) {
    return quantise(longitude, kLongitudeStep);
}

// The division drops the remainder, so an altitude is filed under the step at or below it.
std::uint8_t quantise_altitude(int altitude_ft) {
    return static_cast<std::uint8_t>(static_cast<unsigned>(altitude_ft) / kAltitudeStepFt);
}

// The link to the next entry is not written. `dst` needs room for kSize bytes, which is not
// checked here.
unsigned sMiniPos::write_memory(std::uint8_t* dst) const {
    put_position(dst, lat_q, lon_q, alt_q);
    return kSize;
}

// A sum of absolute step differences, not a count of bits: (100, 50, 8) against (102, 49, 9) gives
// 2 + 1 + 1 = 4. The operands are promoted to int, so the sum cannot overflow.
unsigned sMiniPos::bit_distance(const sMiniPos& other) const {
    return static_cast<unsigned>(std::abs(lat_q - other.lat_q) + std::abs(lon_q - other.lon_q) +
                                 std::abs(alt_q - other.alt_q));
}

// Reserves address space for the full capacity at once. A zero capacity or a failed mapping does
// not throw; the constructor returns without pages.
sMiniPosPool::sMiniPosPool(std::uint32_t capacity) {
    const std::size_t bytes = std::size_t{capacity} * sizeof(sMiniPos);
    if (bytes == 0) {
        return;
    }
    // Anonymous pages read as zero and cost nothing until written.
    void* pages =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
        return;
    }
    // munmap needs the length as well as the address, so the deleter carries it; clear() reads the
    // end of the mapping from there too.
    m_pages = std::unique_ptr<std::byte, Unmap>(static_cast<std::byte*>(pages), Unmap{bytes});
    m_capacity = capacity;
    m_free = capacity;
}

void sMiniPosPool::Unmap::operator()(std::byte* pages) const {
    ::munmap(pages, bytes);
}

// Hands out entries from the highest index down: a capacity of 3 gives 2, 1, 0 and then null.
// Single entries are never given back; clear() takes back all of them.
sMiniPos* sMiniPosPool::get() {
    if (m_free == 0) {
        return nullptr;
    }
    --m_free;
    return ::new (m_pages.get() + std::size_t{m_free} * sizeof(sMiniPos)) sMiniPos{};
}

// Every pointer that get() returned is void afterwards, so no list may still refer to this pool.
void sMiniPosPool::clear() {
    // Nothing was handed out since the last clear, so the system call can be saved.
    if (m_free == m_capacity) {
        return;
    }
    // Entries go out from the top down, so [m_free, m_capacity) is all that was written; the
    // pages around it drop to zero as well, which is what the unused entries hold anyway.
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto base = reinterpret_cast<std::uintptr_t>(m_pages.get());
    const std::uintptr_t first = base + std::uintptr_t{m_free} * sizeof(sMiniPos);
    // madvise needs a page-aligned start, so the address is rounded down. With 4096-byte pages, an
    // offset of 10000 goes back by 1808 to 8192.
    const std::uintptr_t begin = first - (first - base) % page;
    const std::uintptr_t end = base + m_pages.get_deleter().bytes;
    // On a private anonymous mapping this gives the memory back, and later reads see zeros. If it
    // fails, the written range is zeroed by hand to the same effect.
    if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED) != 0) {
        std::memset(reinterpret_cast<void*>(first), 0, end - first);
    }
    m_free = m_capacity;
}

// Prints the position in degrees and feet after undoing the quantising, then the older positions,
// newest first. A null file means stdout.
void sMiniAC::print(std::FILE* file) const {
    std::FILE* out = file != nullptr ? file : stdout;
    std::fprintf(out, "0x%06x [%u] %.1f,%.1f@%u", address, unsigned{hits}, lat_q * kLatitudeStep,
                 lon_q * kLongitudeStep, alt_q * kAltitudeStepFt);
    if (positions != nullptr) {
        std::fputc(':', out);
        for (const sMiniPos* p = positions; p != nullptr; p = p->next) {
            std::fprintf(out, " %.1f,%.1f@%u", p->lat_q * kLatitudeStep, p->lon_q * kLongitudeStep,
                         p->alt_q * kAltitudeStepFt);
        }
    }
    std::fputc('\n', out);
}

int sMiniAC::write(std::FILE* file) const {
    // Built byte by byte, so neither struct padding nor the host's byte order reaches the file.
    // The order is address, hits, count, current position.
    std::uint8_t head[kHeadSize];
    put_u32(head, address);
    put_u16(head + 4, hits);
    // Counts only the list that follows; the current position is part of the head and is not
    // included.
    put_u16(head + 6, pos_count);
    put_position(head + 8, lat_q, lon_q, alt_q);
    if (std::fwrite(head, sizeof head, 1, file) != 1) {
        return 1;
    }
    for (const sMiniPos* p = positions; p != nullptr; p = p->next) {
        std::uint8_t bytes[sMiniPos::kSize];
        p->write_memory(bytes);
        if (std::fwrite(bytes, sizeof bytes, 1, file) != 1) {
            break;
        }
    }
    return 1;
}

// Writes as many positions as fit and returns the bytes used, or 0 if not even the head fits. With
// 25 bytes of room, a 13-byte head leaves 12, enough for two 5-byte positions: 23 bytes, count 2.
unsigned sMiniAC::write_memory(std::uint8_t* dst, unsigned room) const {
    if (room < kHeadSize) {
        return 0;
    }
    // The head's space is set aside first and filled last, because the number of positions that
    // fit is known only after the loop.
    unsigned written = kHeadSize;
    std::uint16_t count = 0;
    for (const sMiniPos* p = positions; p != nullptr && count < pos_count; p = p->next) {
        // `written` never exceeds `room`, so this unsigned subtraction cannot wrap.
        if (room - written < sMiniPos::kSize) {
            break;
        }
        written += p->write_memory(dst + written);
        ++count;
    }
    put_u32(dst, address);
    put_u16(dst + 4, hits);
    // The count really written, not pos_count; a reader would otherwise run into the next entry
    // after a cut list.
    put_u16(dst + 6, count);
    put_position(dst + 8, lat_q, lon_q, alt_q);
    return written;
}

}  // namespace stats
