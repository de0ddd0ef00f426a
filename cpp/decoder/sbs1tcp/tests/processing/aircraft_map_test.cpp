// The aircraft map: a full table refusing new addresses, stable records, erasing in a sweep.

#include <sbs1tcp/processing/aircraft_map.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <vector>

namespace kivo::decoder {
namespace {

using kivo::libdecode::sAircraft;

// Spread over the 24-bit space like real addresses.
std::uint32_t address_of(std::uint32_t i) {
    return ((i + 1) * 2654435761U) & 0xFFFFFFU;
}

// What iteration visits, with each record checked against its key.
std::set<std::uint32_t> visited(const AircraftMap& table) {
    std::set<std::uint32_t> seen;
    for (const auto& [address, aircraft] : table) {
        EXPECT_EQ(aircraft.altitude, static_cast<std::int32_t>(address & 0xFFFF))
            << "record of " << address;
        EXPECT_TRUE(seen.insert(address).second) << "visited twice: " << address;
    }
    return seen;
}

class AircraftMapTest : public testing::Test {
protected:
    // Heap-held: the table is large and tests pass it around by reference.
    std::unique_ptr<AircraftMap> m_table = std::make_unique<AircraftMap>();

    sAircraft& add(std::uint32_t address) {
        auto [it, created] = m_table->try_emplace(address);
        EXPECT_TRUE(created) << address;
        it->second.address = address;
        it->second.altitude = static_cast<std::int32_t>(address & 0xFFFF);
        return it->second;
    }
    std::map<std::uint32_t, const sAircraft*> fill(std::uint32_t count) {
        std::map<std::uint32_t, const sAircraft*> where;
        for (std::uint32_t i = 0; i < count; ++i) {
            where[address_of(i)] = &add(address_of(i));
        }
        return where;
    }
};

TEST_F(AircraftMapTest, FullTableRefusesOnlyNewAddresses) {
    const auto where = fill(3072);
    EXPECT_EQ(m_table->size(), 3072U);
    EXPECT_EQ(visited(*m_table).size(), 3072U);

    const std::uint32_t known = address_of(17);
    const auto [it, created] = m_table->try_emplace(known);
    EXPECT_FALSE(created);
    EXPECT_EQ(&it->second, where.at(known)) << "a known address is found when full";
    EXPECT_THROW(m_table->try_emplace(0xFFFFFF00), std::length_error) << "the 3073rd";
    EXPECT_EQ(m_table->size(), 3072U);
    EXPECT_FALSE(m_table->contains(0xFFFFFF00));

    // One erasure frees exactly one slot.
    EXPECT_EQ(m_table->erase(known), 1U);
    add(0xFFFFFF00);
    EXPECT_THROW(m_table->try_emplace(0xFFFFFF01), std::length_error);
    EXPECT_EQ(m_table->size(), 3072U);
}

// Records stay where they were made through every insertion and erasure around them, and an
// erased address is gone until it is made again, then as a new record.
TEST_F(AircraftMapTest, RecordsStayPutAndErasedAddressesAreGone) {
    auto where = fill(3072);
    // Several rounds of churn over the whole table: every third gone, then new ones in the
    // freed slots, so the index sees many erasures (its tombstones) without growing.
    for (std::uint32_t round = 0; round < 4; ++round) {
        std::vector<std::uint32_t> erased;
        for (auto it = where.begin(); it != where.end();) {
            if ((it->first + round) % 3 == 0) {
                EXPECT_EQ(m_table->erase(it->first), 1U);
                erased.push_back(it->first);
                it = where.erase(it);
            } else {
                ++it;
            }
        }
        for (const std::uint32_t address : erased) {
            EXPECT_EQ(m_table->find(address), m_table->end());
            EXPECT_EQ(m_table->count(address), 0U);
            EXPECT_THROW((void)m_table->at(address), std::out_of_range);
            EXPECT_EQ(m_table->erase(address), 0U);
        }
        for (std::uint32_t i = 0; i < erased.size(); ++i) {
            const std::uint32_t address = 0x1000000U + round * 4096 + i;
            where[address] = &add(address);
        }
        // Every survivor where it was made; every record found through the index.
        for (const auto& [address, record] : where) {
            ASSERT_EQ(&m_table->at(address), record) << address;
        }
        EXPECT_EQ(visited(*m_table).size(), where.size());
    }

    // An erased address made again is a fresh record, not the old one's data.
    const std::uint32_t address = where.begin()->first;
    m_table->at(address).callsign = "KLM1023";
    m_table->erase(address);
    const auto [it, created] = m_table->try_emplace(address);
    EXPECT_TRUE(created);
    EXPECT_EQ(it->second.callsign, "");
    EXPECT_EQ(it->second.address, 0U);
}

// A sweep that erases while it walks, as the purge does: every record is visited exactly once,
// the chosen ones are gone, the others untouched.
TEST_F(AircraftMapTest, EraseDuringSweep) {
    struct Case {
        const char* what;
        std::uint32_t count;
        bool (*erased)(std::uint32_t index);
    };
    const Case cases[] = {
        {"none", 100, [](std::uint32_t) { return false; }},
        {"all", 3072, [](std::uint32_t) { return true; }},
        {"every other", 3072, [](std::uint32_t i) { return i % 2 == 0; }},
        {"first and last", 3072, [](std::uint32_t i) { return i == 0 || i == 3071; }},
        {"a run across slot words", 200, [](std::uint32_t i) { return i >= 60 && i < 130; }},
        {"only the last", 65, [](std::uint32_t i) { return i == 64; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_table->clear();
        std::set<std::uint32_t> doomed;
        std::set<std::uint32_t> kept;
        for (std::uint32_t i = 0; i < c.count; ++i) {
            add(address_of(i));
            (c.erased(i) ? doomed : kept).insert(address_of(i));
        }
        std::set<std::uint32_t> seen;
        for (auto it = m_table->begin(); it != m_table->end();) {
            EXPECT_TRUE(seen.insert(it->first).second);
            it = doomed.contains(it->first) ? m_table->erase(it) : std::next(it);
        }
        EXPECT_EQ(seen.size(), c.count);
        EXPECT_EQ(m_table->size(), kept.size());
        EXPECT_EQ(visited(*m_table), kept);
    }
}

TEST_F(AircraftMapTest, ClearEmptiesAndRefills) {
    fill(3072);
    m_table->clear();
    EXPECT_TRUE(m_table->empty());
    EXPECT_EQ(m_table->begin(), m_table->end());
    EXPECT_EQ(m_table->find(address_of(0)), m_table->end());
    EXPECT_EQ(fill(3072).size(), 3072U) << "every slot free again";
    EXPECT_EQ(visited(*m_table).size(), 3072U);
}

}  // namespace
}  // namespace kivo::decoder
