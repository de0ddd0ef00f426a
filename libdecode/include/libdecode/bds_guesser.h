// Works out which Comm-B register a DF20/DF21 reply holds, and counts the outcomes.

#pragma once

// The Comm-B register guesser.

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "libdecode/bds_interface.h"
#include "libdecode/bds_possibilities.h"

namespace kivo::libdecode {

// Recognises which Comm-B register a DF20/DF21 reply carries by trying every candidate register
// decoder on it: a reply counts only when exactly one candidate accepts it. Each Mode-S decoder
// holds its own; it is used by that decoder's thread only and carries no lock.
class BDSGuesser {
public:
    using BDSTypeList = std::vector<BDSType>;

    explicit BDSGuesser(std::shared_ptr<BDSPossibilitiesFactory> possibilities);

    // The one candidate that accepts the MB field of `frame` (14 bytes), or empty.
    // Without a list a second acceptance ends the search at once. With a list (list mode, for
    // tools) every candidate is tried and, when several accept, their types are put into it in
    // candidate order; the list is emptied first.
    std::shared_ptr<BDSInterface> guess_BDS(const unsigned char* frame,
                                            const BDSAircraftDataProvider& aircraft,
                                            const std::shared_ptr<BDSTypeList>& list = nullptr);

    // The counts report on standard output, then waits for one character on standard input: a
    // tool's pause. Never call it from the processing thread.
    void printStats() const;
    // The counts report alone.
    void write_stats(std::FILE* out) const;

    // Counters only grow. 64-bit: a busy receiver would overflow 32 bits within weeks.
    std::int64_t hits() const { return m_hits; }
    std::int64_t mixes() const { return m_mixes; }
    std::int64_t misses() const { return m_misses; }
    std::int64_t total() const { return m_total; }
    std::int64_t hits_of(BDSType type) const { return m_register_hits[bds_number(type)]; }

private:
    std::int64_t m_hits = 0;
    std::int64_t m_mixes = 0;
    std::int64_t m_misses = 0;
    std::int64_t m_total = 0;
    std::array<std::int64_t, 256> m_register_hits{};  // by register number
    std::shared_ptr<BDSPossibilitiesFactory> m_possibilities;
};

class BDSGuesserFactory {
public:
    // A new guesser with its own candidate list.
    std::shared_ptr<BDSGuesser> create_bds_guesser() const;
};

}  // namespace kivo::libdecode
