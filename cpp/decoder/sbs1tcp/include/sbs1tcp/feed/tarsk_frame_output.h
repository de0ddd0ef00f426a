// The tarsk feed as an output of the processing thread: one pass's selected frames.

#pragma once

#include <cstddef>
#include <vector>

#include <libdecode/mode_s_message.h>
#include <sbs1tcp/processing/frame_output.h>
#include <tarsk/tarsk_frame_sink.h>

namespace kivo::decoder {

// Gathers the frames of the downlink formats the tarsk feed selects while it takes frames, and
// hands the pass's frames to its sink in one call, so the feed costs no cross-thread post or
// lock per frame.
class TarskFrameOutput final : public FrameOutput {
public:
    // The sink (the tarsk controller) must outlive the output.
    TarskFrameOutput(kivo::tarsk::ITarskFrameSink& sink, std::size_t frames_per_pass);

    void take(const FrameChange& change) override;
    void end_pass() override;

private:
    kivo::tarsk::ITarskFrameSink& m_sink;
    std::vector<kivo::libdecode::ModeSMessage> m_frames;
};

}  // namespace kivo::decoder
