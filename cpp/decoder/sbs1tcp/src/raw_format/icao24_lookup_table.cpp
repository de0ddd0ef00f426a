// Registers and numbers a chunk's addresses in a fixed pool.

#include "sbs1tcp/raw_format/icao24_lookup_table.h"

#include <stdexcept>

namespace kivo::decoder::raw_writer {

Icao24LookUpTable::Entry Icao24LookUpTable::register_address(std::uint32_t address) {
    if (address == 0) {
        throw std::runtime_error("No support for 000000!");
    }
    Slot& bucket = m_buckets[(address >> 4) & 0xFF];
    Slot* chain_end = nullptr;
    if (bucket.address != 0) {
        for (Slot* slot = &bucket;; slot = &m_overflow[slot->next]) {
            if (slot->address == address) {
                return {slot->number, false};
            }
            if (slot->next == kNoNext) {
                chain_end = slot;
                break;
            }
        }
    }
    if (m_count == kCapacity) {
        throw std::length_error("Icao24LookUpTable is full");
    }
    Slot* slot = &bucket;
    if (chain_end != nullptr) {
        // Fewer than kCapacity addresses ever overflow: the first of each bucket stays in it.
        chain_end->next = static_cast<std::uint16_t>(m_overflow_used);
        slot = &m_overflow[m_overflow_used++];
    }
    const auto number = static_cast<std::uint8_t>(m_count++);
    *slot = Slot{address, number, kNoNext};
    return {number, true};
}

void Icao24LookUpTable::clear() {
    m_buckets.fill(Slot{});
    m_overflow_used = 0;
    m_count = 0;
}

}  // namespace kivo::decoder::raw_writer
