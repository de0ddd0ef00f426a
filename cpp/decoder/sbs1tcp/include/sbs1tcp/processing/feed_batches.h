// Gathers one processing pass's output for the feeds, so a feed costs one hand-off per pass.

#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include <libdecode/mode_s_message.h>
#include <sbs1tcp/processing/feed_filter.h>
#include <tarsk/tarsk_frame_sink.h>

namespace kivo::decoder {

// The legacy feed's hand-off: the payloads of one pass, in the order of the updates. The callee
// may move from them.
using FeedPush = std::function<void(std::span<FeedPayload>)>;

// What one processing pass has for the tarsk and the legacy feed, gathered on the processing
// thread and handed to each feed in one call, so a feed that is on costs no cross-thread post or
// lock per frame. The payload objects stay from pass to pass: building one into an object that
// the feed merged away keeps what it had allocated.
class FeedBatches {
public:
    explicit FeedBatches(std::size_t frames_per_pass);

    void add_tarsk_frame(const kivo::libdecode::ModeSMessage& frame) {
        m_tarsk_frames.push_back(frame);
    }
    // A payload to build into (it still holds what it carried last); it goes with the next
    // hand-over.
    FeedPayload& next_payload();

    // Either target may be empty; what it would have taken is dropped. Then MLAT's end of the
    // pass, when given.
    void hand_over(kivo::tarsk::ITarskFrameSink* tarsk, const FeedPush& legacy,
                   const std::function<void()>& mlat_end_pass);

private:
    std::vector<kivo::libdecode::ModeSMessage> m_tarsk_frames;
    std::vector<FeedPayload> m_payloads;
    std::size_t m_payloads_used = 0;
};

}  // namespace kivo::decoder
