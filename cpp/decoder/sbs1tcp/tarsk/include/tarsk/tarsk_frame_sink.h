// The processing thread's once-a-pass hand-off of decoded frames to the tarsk feed.

#pragma once

#include <span>

#include <libdecode/mode_s_message.h>

namespace kivo::tarsk {

// The processing thread's hand-off to the tarsk feed: the decoded frames whose downlink format
// the feed selects, gathered over one pass. Every call returns at once.
class ITarskFrameSink {
public:
    // False while the feed would drop every frame (before its start delay has passed, while its
    // configuration is off, once ended), so the processing thread gathers none for it.
    virtual bool is_taking_frames() const = 0;
    virtual bool is_df_selected(unsigned int df) const = 0;
    // Takes copies of the frames, in their order; the aircraft records are not needed.
    virtual void process(std::span<const kivo::libdecode::ModeSMessage> messages) = 0;

protected:
    ~ITarskFrameSink() = default;
};

}  // namespace kivo::tarsk
