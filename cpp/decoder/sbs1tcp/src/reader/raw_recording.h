// Records a receiver connection's frames into rotating raw files, safely opened.

#pragma once

#include <ext/stdio_filebuf.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include <libdecode/mode_s_message.h>
#include <sbs1tcp/raw_format/raw_writer.h>

namespace kivo::decoder {

// The raw recording of one receiver connection: files "{dir}/raw_{seconds}.zstd", each new
// name opened exclusively, never through a symbolic link, continued in a new file once one
// reaches the rotation size at a chunk boundary. A file that cannot be opened ends the
// recording of the connection; reading goes on.
class RawRecording {
public:
    using Seconds = std::function<std::int64_t()>;

    // Opens the first file; check recording() afterwards.
    RawRecording(std::string directory, Seconds now, std::uint64_t rotation_bytes);
    ~RawRecording();
    RawRecording(const RawRecording&) = delete;
    RawRecording& operator=(const RawRecording&) = delete;

    bool recording() const { return m_writer != nullptr && m_buffer != nullptr; }
    void push(const kivo::libdecode::ModeSMessage& message);
    // Writes the open chunk; at the end of the connection.
    void flush();

private:
    bool open_next();
    void rotate_if_due();

    std::string m_directory;
    Seconds m_now;
    std::uint64_t m_rotation_bytes;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_buffer;
    std::ostream m_stream{nullptr};  // the writer's stream; its buffer changes at rotation
    std::unique_ptr<raw_writer::RecordingRawWriter> m_writer;
};

}  // namespace kivo::decoder
