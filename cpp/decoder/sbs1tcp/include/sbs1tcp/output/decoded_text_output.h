// Human-readable decoded lines per frame, written in pipe-safe pieces.

#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>

namespace kivo::decoder {

// One decoded text line for a frame: `date` (the frame's UTC date, ten characters), the time
// (the receiver's time of day while `mlat_time`, else the record's Unix seconds) and the
// address, the record's values in fixed columns (empty where not valid) and the downlink
// format. Empty when the frame updated none of the bits 0 to 23.
std::string decoded_text_line(const kivo::libdecode::sAircraft& aircraft,
                              const kivo::libdecode::ModeSMessage& frame, std::string_view date,
                              bool mlat_time);

// Writes decoded text lines to a stream. The first failed write calls `on_write_failure`
// and ends the output. One thread only (the processing thread).
//
// Lines are gathered and written when flush() is called (at the end of a processing pass), in
// writes of whole lines of at most kBatchBytes: standard output may be a pipe that other
// threads write their log lines to, and only a write that small reaches a pipe in one piece.
class DecodedTextOutput {
public:
    static constexpr std::size_t kBatchBytes = 4096;  // PIPE_BUF on Linux

    DecodedTextOutput(std::FILE* out, std::function<void()> on_write_failure)
        : m_out(out), m_on_write_failure(std::move(on_write_failure)) {}

    void send(const kivo::libdecode::sAircraft& aircraft,
              const kivo::libdecode::ModeSMessage& frame, std::string_view date, bool mlat_time);
    // Writes the gathered lines.
    void flush();

private:
    std::FILE* m_out;
    std::function<void()> m_on_write_failure;
    bool m_failed = false;
    std::string m_batch;
};

}  // namespace kivo::decoder
