// The one interface through which a decoded frame's change reaches each output of the processing
// thread.

#pragma once

#include <cstdint>

#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>

namespace kivo::decoder {

// What one decoded Mode-S frame changed: the record (its `updated` and `changed` masks say what,
// cleared once every output has taken it), the frame, its downlink format, the processing
// loop's time (program-clock seconds, 64-bit) and the table's time read beside it (the clock
// the frames are stamped on: the receiver's time while the reader's stamps are that time).
struct FrameChange {
    kivo::libdecode::sAircraft& aircraft;
    const kivo::libdecode::ModeSMessage& frame;
    unsigned df;
    std::int64_t loop_time;
    std::int64_t table_time;
};

// An output of the processing thread: `take` runs for every frame that changed its record, each
// output in turn in a fixed order, and gathers; `end_pass` hands what the pass gathered over in
// one call (at the end of a pass, before the ring wait and after the purge), so an output costs
// one cross-thread hand-off per pass, not per frame. Processing thread only.
class FrameOutput {
public:
    FrameOutput() = default;
    virtual ~FrameOutput() = default;
    FrameOutput(const FrameOutput&) = delete;
    FrameOutput& operator=(const FrameOutput&) = delete;

    virtual void take(const FrameChange& change) = 0;
    virtual void end_pass() = 0;
    // A decoded UAT record, in the order of `take`; it carries no Mode-S frame, so only an output
    // that feeds whole records takes it up.
    virtual void take_uat(const kivo::libdecode::sAircraft& /*aircraft*/) {}
    // The purge is about to remove the record; the table's write lock is held.
    virtual void purging(kivo::libdecode::sAircraft& /*aircraft*/) {}
};

}  // namespace kivo::decoder
