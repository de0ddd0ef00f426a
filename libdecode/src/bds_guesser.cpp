// Picks the one register a Comm-B reply fits, and reports how often each was found.

#include "libdecode/bds_guesser.h"

#include <cinttypes>
#include <utility>

#include "libdecode/bitwise_utils.h"

namespace kivo::libdecode {

namespace {

// Whole percent of `part` in `whole`; 0 while nothing was counted.
int percent(std::int64_t part, std::int64_t whole) {
    // Multiplies before dividing and drops the fraction: 2 of 3 gives 200 / 3 = 66, so shares
    // printed together may add up to less than 100.
    return whole > 0 ? static_cast<int>(part * 100 / whole) : 0;
}

void append_once(BDSGuesser::BDSTypeList& list, BDSType type) {
    for (const BDSType listed : list) {
        if (listed == type) {
            return;
        }
    }
    list.push_back(type);
}

}  // namespace

BDSGuesser::BDSGuesser(std::shared_ptr<BDSPossibilitiesFactory> possibilities)
    : m_possibilities(std::move(possibilities)) {}

// Exactly one candidate must accept the message. None is a miss and two or more are a mix, and
// both return null. `list` names the accepting types of a mix and stays empty after a single
// match. The returned object is the shared candidate itself, which the next call clears and
// decodes again, so its values must be read before then.
std::shared_ptr<BDSInterface> BDSGuesser::guess_BDS(const unsigned char* frame,
                                                    const BDSAircraftDataProvider& aircraft,
                                                    const std::shared_ptr<BDSTypeList>& list) {
    ++m_total;
    const std::uint64_t mb = BitwiseUtils::mode_s_message_as_uint64(frame);
    if (list) {
        list->clear();
    }
    // Counted as a miss, so that hits, mixes and misses still add up to the total.
    if (!m_possibilities || m_possibilities->get_possibilities().empty()) {
        ++m_misses;
        return {};
    }

    const std::shared_ptr<BDSInterface>* accepted = nullptr;
    bool several = false;
    for (const auto& candidate : m_possibilities->get_possibilities()) {
        candidate->clear();
        if (!candidate->try_decode(mb, aircraft)) {
            continue;
        }
        if (accepted == nullptr) {
            accepted = &candidate;
            continue;
        }
        several = true;
        if (!list) {
            break;  // a mix already; the rest cannot change that
        }
        // The first match is offered again with every further one, and append_once keeps it from
        // being listed twice.
        append_once(*list, (*accepted)->get_bds_type());
        append_once(*list, candidate->get_bds_type());
    }

    if (accepted == nullptr) {
        ++m_misses;
        return {};
    }
    if (several) {
        ++m_mixes;
        return {};
    }
    ++m_hits;
    // Counted for hits only, which is why write_stats gives register shares relative to m_hits.
    ++m_register_hits[bds_number((*accepted)->get_bds_type())];
    return *accepted;
}

void BDSGuesser::write_stats(std::FILE* out) const {
    std::fprintf(out, "TOTAL: %" PRId64 "\n", m_total);
    std::fprintf(out, "HIT  : %" PRId64 " (%02d%%)\n", m_hits, percent(m_hits, m_total));
    std::fprintf(out, "MIX  : %" PRId64 " (%02d%%)\n", m_mixes, percent(m_mixes, m_total));
    std::fprintf(out, "MISS : %" PRId64 " (%02d%%)\n", m_misses, percent(m_misses, m_total));
    for (std::size_t number = 0; number < m_register_hits.size(); ++number) {
        const std::int64_t count = m_register_hits[number];
        if (count > 0) {
            std::fprintf(out, " BDS %02X: %" PRId64 " (%d%%)\n", static_cast<unsigned>(number),
                         count, percent(count, m_hits));
        }
    }
}

// Waits after printing until standard input delivers a character or ends; write_stats prints
// without waiting.
void BDSGuesser::printStats() const {
    write_stats(stdout);
    (void)std::getchar();
    std::fflush(stdout);
}

// Every guesser gets its own decoders, so one guesser's call cannot overwrite a result another has
// returned.
std::shared_ptr<BDSGuesser> BDSGuesserFactory::create_bds_guesser() const {
    return std::make_shared<BDSGuesser>(std::make_shared<BDSPossibilitiesFactory>());
}

}  // namespace kivo::libdecode
