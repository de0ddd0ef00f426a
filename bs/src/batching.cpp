// Merging aircraft payloads into the current batch and cutting batches for the network thread.
#include <algorithm>
#include <mutex>

#include "bs/bs_context.h"

namespace bs {

namespace {

constexpr std::uint32_t kOnGround = 1u << 0;
constexpr std::uint32_t kNoPosition = 1u << 1;

// Tests presence, not value: a latitude or longitude of 0 that was set still counts.
bool has_position(const kivo::proto::AC& ac) {
    return ac.has_latitude() && ac.has_longitude();
}

}  // namespace

void BSContext::push_protobuf_payload(Payload&& payload, std::optional<std::uint64_t> key) {
    if (!payload.has_ac()) {
        return;
    }
    // A given key wins over the address, even when it is 0, and the payload is then dropped.
    const std::uint64_t k = key.value_or(payload.ac().icao24address());
    if (k == 0) {
        return;
    }
    const std::unique_lock lock(m_lock);
    merge_locked(std::move(payload), k);
}

void BSContext::push_protobuf_payloads(std::span<Payload> payloads) {
    const std::unique_lock lock(m_lock);
    for (Payload& payload : payloads) {
        // Reading the address before has_ac() is fine: protobuf returns a default message for an
        // unset field.
        const std::uint64_t key = payload.ac().icao24address();
        if (payload.has_ac() && key != 0) {
            merge_locked(std::move(payload), key);
        }
    }
}

void BSContext::merge_locked(Payload&& payload, std::uint64_t key) {
    if (!m_current) {
        m_current = std::make_shared<Batch>();
    }
    auto [entry, inserted] = m_current->try_emplace(key);
    if (inserted) {
        entry->second = std::move(payload);
        return;
    }
    const kivo::proto::AC& update = payload.ac();
    // Joined before MergeFrom, which would overwrite the stored flags with the update's. Stored 1
    // (on ground) and an update of 0 with a position give 1 here, then 0 below; without a position
    // the result stays 1.
    std::uint32_t flags = entry->second.ac().flags() | update.flags();
    const bool airborne_position = (update.flags() & kOnGround) == 0 && has_position(update);
    entry->second.MergeFrom(payload);
    kivo::proto::AC& merged = *entry->second.mutable_ac();
    if (has_position(merged)) {
        flags &= ~kNoPosition;
    }
    if (airborne_position) {
        flags &= ~kOnGround;  // an update without a position keeps the on-ground state
    }
    merged.set_flags(flags);
}

int BSContext::trigger_network_push() {
    const auto now = steady_now();
    const auto whole_seconds = [&](SteadyClock::time_point since) {
        return (now - since) / m_seams.second;
    };
    // This gates full cuts too. With intervals 5 and 2 and steady calls, partial passes come at 2
    // and 4 and the full cut at 6, not 5.
    if (whole_seconds(std::max(m_last_full_push, m_last_partial_push)) < m_ground_interval.load()) {
        return 0;
    }
    if (m_pending.load()) {
        return 0;  // one cut at a time waits for the network thread
    }
    {
        const std::unique_lock lock(m_lock);
        if (!m_current) {
            return 0;
        }
        if (whole_seconds(m_last_full_push) < m_interval.load()) {
            // Between full pushes only aircraft on the ground with a position go.
            auto cut = std::make_shared<Batch>();
            for (auto it = m_current->begin(); it != m_current->end();) {
                const kivo::proto::AC& ac = it->second.ac();
                if ((ac.flags() & kOnGround) != 0 && has_position(ac)) {
                    cut->emplace(it->first, std::move(it->second));
                    it = m_current->erase(it);
                } else {
                    ++it;
                }
            }
            // Set even when nothing qualifies, so the batch is not scanned again before another
            // ground interval has passed.
            m_last_partial_push = now;
            if (cut->empty()) {
                return 0;
            }
            m_queue.push_back(std::move(cut));
        } else {
            // Takes everything, airborne or not. The batch may be empty if nothing was merged
            // since the last cut; it is queued all the same.
            m_queue.push_back(std::move(m_current));
            m_current = std::make_shared<Batch>();
            m_last_full_push = now;
        }
        // Set under the batch lock together with the queue, so reset_batches() clears both or
        // neither.
        m_pending.store(true);
    }
    wake_loop();
    return 1;
}

}  // namespace bs
