// Reserves the record slots lazily and keeps the address index in step with them.

#include <sbs1tcp/processing/aircraft_map.h>

#include <sys/mman.h>

#include <memory>
#include <new>
#include <stdexcept>
#include <tuple>

namespace kivo::decoder {

namespace {

constexpr std::size_t kSlotBytes = AircraftMap::kCapacity * sizeof(AircraftMap::value_type);

}  // namespace

AircraftMap::AircraftMap() {
    // Anonymous pages straight from the kernel rather than the heap: the allocator may hand a
    // block this size out of memory it has already touched.
    void* slots =
        ::mmap(nullptr, kSlotBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (slots == MAP_FAILED) {
        throw std::bad_alloc();
    }
    m_slots = static_cast<value_type*>(slots);
    // Room for every address is made up front, so filling the table does not rehash the index.
    m_index.reserve(kCapacity);
}

AircraftMap::~AircraftMap() {
    // The records must be destroyed while their pages are still mapped, as munmap runs no
    // destructors.
    clear();
    ::munmap(m_slots, kSlotBytes);
}

AircraftMap::iterator AircraftMap::find(key_type address) {
    const auto it = m_index.find(address);
    return it == m_index.end() ? end() : iterator{this, it->second};
}

AircraftMap::const_iterator AircraftMap::find(key_type address) const {
    const auto it = m_index.find(address);
    return it == m_index.end() ? end() : const_iterator{this, it->second};
}

AircraftMap::mapped_type& AircraftMap::at(key_type address) {
    const auto it = find(address);
    if (it == end()) {
        throw std::out_of_range("no aircraft record of this address");
    }
    return it->second;
}

const AircraftMap::mapped_type& AircraftMap::at(key_type address) const {
    const auto it = find(address);
    if (it == end()) {
        throw std::out_of_range("no aircraft record of this address");
    }
    return it->second;
}

// Reuses the slot freed last before it touches a new one: with slots 0 to 2 handed out and slot 1
// released, the next address gets slot 1 and m_untouched stays at 3. Records do not move, so a
// reference holds until its own record is erased or the map is cleared.
std::pair<AircraftMap::iterator, bool> AircraftMap::try_emplace(key_type address) {
    if (const auto it = m_index.find(address); it != m_index.end()) {
        return {iterator{this, it->second}, false};
    }
    size_type slot = 0;
    if (m_free_count > 0) {
        slot = m_free[--m_free_count];
    } else if (m_untouched < kCapacity) {
        slot = m_untouched++;
    } else {
        throw std::length_error("aircraft table full");
    }
    ::new (static_cast<void*>(&m_slots[slot]))
        value_type(std::piecewise_construct, std::forward_as_tuple(address), std::tuple<>());
    m_occupied[slot / kWordBits] |= std::uint64_t{1} << (slot % kWordBits);
    // Slots are kept in 16 bits here and in the free list, so kCapacity must not exceed 65536.
    m_index.emplace(address, static_cast<std::uint16_t>(slot));
    return {iterator{this, slot}, true};
}

void AircraftMap::release(size_type slot) {
    // The key is read out of the record itself, so the index entry has to go before the record is
    // destroyed.
    m_index.erase(m_slots[slot].first);
    std::destroy_at(&m_slots[slot]);
    m_occupied[slot / kWordBits] &= ~(std::uint64_t{1} << (slot % kWordBits));
    m_free[m_free_count++] = static_cast<std::uint16_t>(slot);
}

AircraftMap::iterator AircraftMap::erase(const_iterator position) {
    const size_type slot = position.m_slot;
    release(slot);
    // The search goes on after the freed slot, so a loop that erases as it walks neither skips a
    // record nor sees one twice.
    return {this, next_occupied(slot + 1)};
}

AircraftMap::size_type AircraftMap::erase(key_type address) {
    const auto it = m_index.find(address);
    if (it == m_index.end()) {
        return 0;
    }
    release(it->second);
    return 1;
}

void AircraftMap::clear() {
    // The walk is guided by the occupancy bits, which is why they are reset only after it.
    for (size_type slot = next_occupied(0); slot < kCapacity; slot = next_occupied(slot + 1)) {
        std::destroy_at(&m_slots[slot]);
    }
    m_occupied.fill(0);
    m_index.clear();
    // Clearing a large index gives its storage back.
    m_index.reserve(kCapacity);
    m_free_count = 0;
    // Slots count as never used again, though their pages stay mapped and may already have been
    // touched.
    m_untouched = 0;
}

}  // namespace kivo::decoder
