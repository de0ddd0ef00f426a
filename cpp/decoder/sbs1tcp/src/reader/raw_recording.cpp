// Writes a receiver connection's frames to rotating raw recording files.

#include "reader/raw_recording.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <fmt/format.h>

namespace kivo::decoder {

RawRecording::RawRecording(std::string directory, Seconds now, std::uint64_t rotation_bytes)
    : m_directory(std::move(directory)), m_now(std::move(now)), m_rotation_bytes(rotation_bytes) {
    if (open_next()) {
        m_writer = std::make_unique<raw_writer::RecordingRawWriter>(m_stream);
        m_writer->set_flush_callback([this] { rotate_if_due(); });
    }
}

RawRecording::~RawRecording() {
    m_stream.rdbuf(nullptr);
}

bool RawRecording::open_next() {
    m_stream.rdbuf(nullptr);
    m_buffer.reset();
    const std::string path = fmt::format("{}/raw_{}.zstd", m_directory, m_now());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "[reader][e]Could not open %s for writing, will not write raw data!\n",
                     path.c_str());
        return false;
    }
    // The buffer owns the descriptor and closes it.
    m_buffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(fd, std::ios::out);
    m_stream.rdbuf(m_buffer.get());
    m_stream.clear();
    return true;
}

void RawRecording::rotate_if_due() {
    if (m_buffer == nullptr) {
        return;
    }
    const auto position = m_stream.tellp();
    if (position >= 0 && static_cast<std::uint64_t>(position) >= m_rotation_bytes) {
        m_stream.flush();
        open_next();
    }
}

void RawRecording::push(const kivo::libdecode::ModeSMessage& message) {
    if (recording()) {
        m_writer->push(message);
    }
}

void RawRecording::flush() {
    if (recording()) {
        m_writer->flush(false);
    }
    if (m_buffer != nullptr) {
        m_stream.flush();
    }
}

}  // namespace kivo::decoder
