// The addresses the service asked to skip, each held for a minute after its last listing.

#pragma once

#include <chrono>
#include <unordered_map>
#include <vector>

#include <libcommon/clock.h>

namespace kivo::tarsk {

// The addresses whose frames the feed endpoint asked not to be sent. A listing holds for 60
// seconds; the endpoint keeps an aircraft skipped by listing it again. Ages run on the steady
// clock, so a step of the wall clock neither frees nor keeps an entry. Not synchronised.
class SelectiveADSB {
public:
    static constexpr std::chrono::seconds kEntryValidity{60};
    static constexpr std::chrono::seconds kPurgePeriod{120};

    // The clock must outlive the list.
    explicit SelectiveADSB(const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock());

    // Stamps every listed address with one now; addresses not listed keep their entries.
    void update_skip_list(const std::vector<unsigned int>& addresses);
    // True while the address's latest listing is at most 60 seconds old.
    bool is_address_skipped(unsigned int address);

    std::size_t size() const { return m_entries.size(); }

private:
    void check_and_clear_expired(std::chrono::steady_clock::time_point now);

    const kivo::libcommon::Clock& m_clock;
    std::unordered_map<unsigned int, std::chrono::steady_clock::time_point> m_entries;
    std::chrono::steady_clock::time_point m_last_purge;
};

}  // namespace kivo::tarsk
