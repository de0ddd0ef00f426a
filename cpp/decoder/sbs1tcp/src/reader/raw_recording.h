// Records a receiver connection's frames into rotating raw files, safely opened.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <libdecode/mode_s_message.h>
#include <sbs1tcp/raw_format/raw_writer.h>
#include <sbs1tcp/reader/recording_disk.h>

#include "reader/recording_file.h"

namespace kivo::decoder {

struct RecordingLimits {
    // A file ends at the first chunk boundary at or past this size.
    std::uint64_t rotation_bytes = 5 * 1024 * 1024;
    // Bytes the recording leaves available on its file system.
    std::uint64_t keep_available_bytes = 0;
};

// The raw recording of one receiver connection: files "{dir}/raw_{seconds}.zstd", or
// "raw_{seconds}_{n}.zstd" with the first free n when that name is taken, each opened as a new
// file, never through a symbolic link, continued in a new file once one reaches the rotation
// size at a chunk boundary. The recording stops for the rest of the connection, with a line,
// at a failed write or before the disk would keep less than its limit; reading goes on. On a
// file system that reports no size only a failed write stops it, and a line says so once.
class RawRecording {
public:
    using Seconds = std::function<std::int64_t()>;

    // Opens the first file; check recording() afterwards. The disk must outlive the recording.
    RawRecording(std::string directory, Seconds now, RecordingLimits limits,
                 const RecordingDisk& disk);
    ~RawRecording();
    RawRecording(const RawRecording&) = delete;
    RawRecording& operator=(const RawRecording&) = delete;

    bool recording() const { return m_writer != nullptr && m_file != nullptr; }
    void push(const kivo::libdecode::ModeSMessage& message);
    // Writes the open chunk; at the end of the connection.
    void flush();

private:
    bool open_next();
    void after_chunk();
    void stop(const std::string& reason);

    std::string m_directory;
    Seconds m_now;
    RecordingLimits m_limits;
    const RecordingDisk& m_disk;
    std::unique_ptr<RecordingFile> m_file;
    std::ostream m_stream{nullptr};  // the writer's stream; its buffer changes at rotation
    std::unique_ptr<raw_writer::RecordingRawWriter> m_writer;
    bool m_told_unjudged = false;  // the line that the room cannot be judged was printed
};

}  // namespace kivo::decoder
