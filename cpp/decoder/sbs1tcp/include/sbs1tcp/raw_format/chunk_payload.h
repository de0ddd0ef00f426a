// The open raw chunk's payload buffer, allocated once so appends never allocate.

#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "libdecode/mode_s_message.h"
#include "sbs1tcp/raw_format/icao24_lookup_table.h"

namespace kivo::decoder::raw_writer::detail {

// The plain payload of the open chunk, in a buffer allocated once and reused for every chunk.
// The writer ends a chunk once it reaches its maximum size, so the buffer needs room for the
// maximum plus one longest record and the appends never check.
class ChunkPayload {
public:
    explicit ChunkPayload(std::size_t capacity) : m_bytes(capacity) {}

    // Opens the address bitmap byte of the next group of 8 messages.
    void start_bitmap() {
        m_bitmap = m_size;
        write_one(0);
    }
    void mark_new_address(unsigned index_in_group) {
        m_bytes[m_bitmap] |= static_cast<std::uint8_t>(1u << index_in_group);
    }
    void write_timestamp(std::uint64_t delta);
    void write_one(std::uint8_t byte) {
        assert(m_size < m_bytes.size());
        m_bytes[m_size++] = byte;
    }
    void write_n(const std::uint8_t* bytes, std::size_t count);
    // The low 24 bits, most significant first.
    void write_addr(std::uint32_t address);
    // The frame without its parity, by downlink format: the full address or its number.
    void write_frame_body(const libdecode::ModeSMessage& message, std::uint32_t address,
                          Icao24LookUpTable::Entry entry);

    std::size_t size() const { return m_size; }
    std::span<const std::uint8_t> bytes() const { return std::span(m_bytes).first(m_size); }
    void clear() { m_size = 0; }

private:
    void write_address_or_number(std::uint32_t address, Icao24LookUpTable::Entry entry);

    std::vector<std::uint8_t> m_bytes;
    std::size_t m_size = 0;
    std::size_t m_bitmap = 0;
};

}  // namespace kivo::decoder::raw_writer::detail
