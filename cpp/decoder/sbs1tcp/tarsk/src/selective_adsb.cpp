// Updates and ages the list of skipped addresses.

#include "tarsk/selective_adsb.h"

#include <utility>

namespace kivo::tarsk {

// Remembers when each address was last listed and reports it as skipped until that time is older
// than kEntryValidity. Lookups do the ageing: is_address_skipped runs the periodic purge first,
// then judges its own entry.
SelectiveADSB::SelectiveADSB(const kivo::libcommon::Clock& clock)
    : m_clock(clock), m_last_purge(m_clock.steady_now()) {}

void SelectiveADSB::update_skip_list(const std::vector<unsigned int>& addresses) {
    const auto now = m_clock.steady_now();
    for (const unsigned int address : addresses) {
        // Listing an address again restarts its validity.
        m_entries[address] = now;
    }
}

bool SelectiveADSB::is_address_skipped(unsigned int address) {
    const auto now = m_clock.steady_now();
    check_and_clear_expired(now);
    const auto entry = m_entries.find(address);
    if (entry == m_entries.end()) {
        return false;
    }
    // Purges are a period apart, so an entry can expire between two of them and needs its own
    // check.
    if (now - entry->second > kEntryValidity) {
        m_entries.erase(entry);
        return false;
    }
    return true;
}

void SelectiveADSB::check_and_clear_expired(std::chrono::steady_clock::time_point now) {
    if (now - m_last_purge <= kPurgePeriod) {
        return;
    }
    m_last_purge = now;
    std::erase_if(m_entries,
                  [now](const auto& entry) { return now - entry.second > kEntryValidity; });
}

}  // namespace kivo::tarsk
