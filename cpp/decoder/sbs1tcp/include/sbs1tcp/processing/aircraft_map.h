// Fixed-slot storage of the aircraft records, so a record never moves while it lives.

#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <libdecode/aircraft.h>

namespace kivo::decoder {

// The aircraft records of the table: a fixed block of kCapacity slots, so a record never moves
// while it lives, and a flat open-addressing index from address to slot, sized once for the
// full table. Looks and iterates like a map from address to record; iteration visits the
// occupied slots in slot order. Not locked: the aircraft table's lock guards it.
//
// The slots are anonymous pages reserved up front and touched only when a record is first made
// in them, so a table that never held many aircraft costs no more than the ones it held.
class AircraftMap {
    template <bool Const>
    class SlotIterator;

public:
    using key_type = unsigned int;
    using mapped_type = kivo::libdecode::sAircraft;
    using value_type = std::pair<const key_type, mapped_type>;
    using size_type = std::size_t;
    using iterator = SlotIterator<false>;
    using const_iterator = SlotIterator<true>;

    static constexpr size_type kCapacity = 3072;

    AircraftMap();
    ~AircraftMap();
    AircraftMap(const AircraftMap&) = delete;
    AircraftMap& operator=(const AircraftMap&) = delete;

    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    size_type size() const { return m_index.size(); }
    bool empty() const { return m_index.empty(); }
    static constexpr size_type max_size() { return kCapacity; }

    iterator find(key_type address);
    const_iterator find(key_type address) const;
    bool contains(key_type address) const { return m_index.contains(address); }
    size_type count(key_type address) const { return contains(address) ? 1 : 0; }
    // Throws std::out_of_range for an address without a record.
    mapped_type& at(key_type address);
    const mapped_type& at(key_type address) const;

    // The record of the address, or a default-built one in a free slot; throws std::length_error
    // when the address is new and every slot is taken.
    std::pair<iterator, bool> try_emplace(key_type address);
    mapped_type& operator[](key_type address);

    // The iterator to the next occupied slot; every other iterator stays valid.
    iterator erase(const_iterator position);
    size_type erase(key_type address);
    void clear();

private:
    static constexpr size_type kWordBits = 64;
    static constexpr size_type kWords = kCapacity / kWordBits;
    static_assert(kCapacity % kWordBits == 0);
    static_assert(kCapacity <= UINT16_MAX);

    size_type next_occupied(size_type from) const;
    void release(size_type slot);

    value_type* m_slots;
    // Occupied slots, one bit each.
    std::array<std::uint64_t, kWords> m_occupied{};
    // Slots freed by erasures, the latest on top: a new record goes where the pages are already
    // resident before slots never touched are taken.
    std::array<std::uint16_t, kCapacity> m_free{};
    size_type m_free_count = 0;
    // Slots at and above this one were never used.
    size_type m_untouched = 0;
    absl::flat_hash_map<key_type, std::uint16_t> m_index;
};

template <bool Const>
class AircraftMap::SlotIterator {
    using Table = std::conditional_t<Const, const AircraftMap, AircraftMap>;
    friend class AircraftMap;

public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = AircraftMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;

    SlotIterator() = default;
    SlotIterator(Table* table, size_type slot) : m_table(table), m_slot(slot) {}
    // A mutable iterator passes for a const one.
    template <bool Other, typename = std::enable_if_t<Const && !Other>>
    SlotIterator(const SlotIterator<Other>& other) : m_table(other.m_table), m_slot(other.m_slot) {}

    reference operator*() const { return m_table->m_slots[m_slot]; }
    pointer operator->() const { return &m_table->m_slots[m_slot]; }
    SlotIterator& operator++() {
        // The rest of this slot's word first, read live so a slot erased meanwhile is skipped.
        const size_type word = m_slot / kWordBits;
        const std::uint64_t above =
            m_table->m_occupied[word] & (~std::uint64_t{1} << (m_slot % kWordBits));
        m_slot = above != 0 ? word * kWordBits + static_cast<size_type>(std::countr_zero(above))
                            : m_table->next_occupied((word + 1) * kWordBits);
        return *this;
    }
    SlotIterator operator++(int) {
        SlotIterator before = *this;
        ++*this;
        return before;
    }
    friend bool operator==(const SlotIterator& a, const SlotIterator& b) {
        return a.m_slot == b.m_slot;
    }

private:
    template <bool>
    friend class SlotIterator;

    Table* m_table = nullptr;
    size_type m_slot = kCapacity;
};

// Inline: every walk over the table steps through it.
inline AircraftMap::size_type AircraftMap::next_occupied(size_type from) const {
    const size_type words_used = (m_untouched + kWordBits - 1) / kWordBits;
    size_type word = from / kWordBits;
    if (word >= words_used) {
        return kCapacity;
    }
    std::uint64_t bits = m_occupied[word] & (~std::uint64_t{0} << (from % kWordBits));
    while (bits == 0) {
        if (++word >= words_used) {
            return kCapacity;
        }
        bits = m_occupied[word];
    }
    return word * kWordBits + static_cast<size_type>(std::countr_zero(bits));
}

inline AircraftMap::iterator AircraftMap::begin() {
    return {this, next_occupied(0)};
}
inline AircraftMap::iterator AircraftMap::end() {
    return {this, kCapacity};
}
inline AircraftMap::const_iterator AircraftMap::begin() const {
    return {this, next_occupied(0)};
}
inline AircraftMap::const_iterator AircraftMap::end() const {
    return {this, kCapacity};
}
inline AircraftMap::mapped_type& AircraftMap::operator[](key_type address) {
    return try_emplace(address).first->second;
}

}  // namespace kivo::decoder
