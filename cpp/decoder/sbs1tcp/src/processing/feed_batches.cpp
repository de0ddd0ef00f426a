// Hands one pass's gathered frames and payloads to the feeds.

#include <sbs1tcp/processing/feed_batches.h>

namespace kivo::decoder {

FeedBatches::FeedBatches(std::size_t frames_per_pass) {
    m_tarsk_frames.reserve(frames_per_pass);
    m_payloads.reserve(frames_per_pass);
}

// Slots are reused from pass to pass with their old contents, so the caller must overwrite the
// whole payload. The reference holds only until the next call, which may grow the vector and move
// its elements.
FeedPayload& FeedBatches::next_payload() {
    if (m_payloads_used == m_payloads.size()) {
        m_payloads.emplace_back();
    }
    return m_payloads[m_payloads_used++];
}

void FeedBatches::hand_over(kivo::tarsk::ITarskFrameSink* tarsk, const FeedPush& legacy,
                            const std::function<void()>& mlat_end_pass) {
    if (!m_tarsk_frames.empty()) {
        if (tarsk != nullptr) {
            tarsk->process(m_tarsk_frames);
        }
        // Cleared without a sink too, or the batch would grow with each pass.
        m_tarsk_frames.clear();
    }
    if (m_payloads_used > 0) {
        if (legacy) {
            legacy(std::span(m_payloads.data(), m_payloads_used));
        }
        m_payloads_used = 0;
    }
    // Called on each hand-over, even when nothing was gathered.
    if (mlat_end_pass) {
        mlat_end_pass();
    }
}

}  // namespace kivo::decoder
