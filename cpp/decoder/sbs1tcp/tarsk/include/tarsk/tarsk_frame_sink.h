#pragma once

#include <libdecode/mode_s_message.h>

namespace kivo::tarsk {

// The processing thread's hand-off to the tarsk feed: each decoded frame whose downlink format
// the feed selects. Both calls return at once.
class ITarskFrameSink {
public:
    virtual bool is_df_selected(unsigned int df) const = 0;
    // Takes a copy of the frame; the aircraft record is not needed.
    virtual void process(const kivo::libdecode::ModeSMessage& message) = 0;

protected:
    ~ITarskFrameSink() = default;
};

}  // namespace kivo::tarsk
