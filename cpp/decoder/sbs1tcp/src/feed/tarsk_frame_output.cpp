// Gathers one pass's frames for the tarsk feed and hands them over at its end.

#include <sbs1tcp/feed/tarsk_frame_output.h>

namespace kivo::decoder {

TarskFrameOutput::TarskFrameOutput(kivo::tarsk::ITarskFrameSink& sink, std::size_t frames_per_pass)
    : m_sink(sink) {
    m_frames.reserve(frames_per_pass);
}

void TarskFrameOutput::take(const FrameChange& change) {
    if (m_sink.is_taking_frames() && m_sink.is_df_selected(change.df)) {
        m_frames.push_back(change.frame);
    }
}

void TarskFrameOutput::end_pass() {
    if (!m_frames.empty()) {
        m_sink.process(m_frames);
        m_frames.clear();
    }
}

}  // namespace kivo::decoder
