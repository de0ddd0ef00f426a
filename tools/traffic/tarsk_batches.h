// Feeds frames to a tarsk chunk writer in batches, as the tarsk controller does.

#pragma once

// Feeds frames to a tarsk chunk writer as the tarsk controller does: only the downlink
// formats of its mask, and a batch sent once its delay has passed since its first frame (or
// when the writer finds the chunk full).

#include <cstdint>
#include <span>

#include "libdecode/mode_s_message.h"

namespace kivo::tools {

// Downlink formats the tarsk controller selects unless told otherwise: 17, 20 and 21.
inline constexpr std::uint32_t kTarskDefaultMask = 0x00320000;
inline constexpr std::uint32_t kAllFormats = 0xFFFFFFFF;

// `delay_ms` 0: no timer, only full chunks.
template <typename Writer>
void write_tarsk_batches(std::span<const libdecode::ModeSMessage> frames, std::uint32_t mask,
                         std::int64_t delay_ms, Writer& writer) {
    std::int64_t batch_end = 0;
    for (const libdecode::ModeSMessage& frame : frames) {
        if (((mask >> frame.get_df()) & 1) == 0) {
            continue;
        }
        const std::int64_t ms =
            std::int64_t{frame.receive_time.tv_sec} * 1000 + frame.receive_time.tv_usec / 1000;
        if (writer.num_messages() == 0) {
            batch_end = ms + delay_ms;
        } else if (delay_ms > 0 && ms >= batch_end) {
            writer.flush(true);
            batch_end = ms + delay_ms;
        }
        writer.push(frame);
    }
    writer.flush(true);
}

}  // namespace kivo::tools
