// Writes a receiver connection's frames to rotating raw recording files.

#include "reader/raw_recording.h"

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

namespace kivo::decoder {

RawRecording::RawRecording(std::string directory, Seconds now, RecordingLimits limits,
                           const RecordingDisk& disk)
    : m_directory(std::move(directory)), m_now(std::move(now)), m_limits(limits), m_disk(disk) {
    if (open_next()) {
        m_writer = std::make_unique<raw_writer::RecordingRawWriter>(m_stream);
        m_writer->set_flush_callback([this] { after_chunk(); });
    }
}

RawRecording::~RawRecording() {
    m_stream.rdbuf(nullptr);
}

bool RawRecording::open_next() {
    m_stream.rdbuf(nullptr);
    m_file.reset();
    const Room room = room_for(m_disk, m_directory, m_limits.keep_available_bytes, 0);
    if (room.lacking) {
        stop(*room.lacking);
        return false;
    }
    // Nothing else bounds the recording there, so whoever reads the log should know.
    if (!room.judged && !m_told_unjudged) {
        m_told_unjudged = true;
        fmt::print(stderr, "[reader][w]Raw recording: the room left on {} cannot be judged\n",
                   m_directory);
    }
    const std::int64_t seconds = m_now();
    // Anyone may have made the names first in a shared folder: the next free one is taken.
    for (std::uint64_t n = 0;; ++n) {
        const std::string path = n == 0 ? fmt::format("{}/raw_{}.zstd", m_directory, seconds)
                                        : fmt::format("{}/raw_{}_{}.zstd", m_directory, seconds, n);
        m_file = RecordingFile::create(path, m_directory, m_disk, m_limits.keep_available_bytes);
        if (m_file != nullptr) {
            break;
        }
        if (errno != EEXIST) {
            std::fprintf(stderr,
                         "[reader][e]Could not open %s for writing, will not write raw data!\n",
                         path.c_str());
            return false;
        }
    }
    m_stream.rdbuf(m_file.get());
    m_stream.clear();
    return true;
}

void RawRecording::stop(const std::string& reason) {
    fmt::print(stderr, "[reader][e]Raw recording stopped: {}\n", reason);
    m_stream.rdbuf(nullptr);
    m_file.reset();
}

// The writer calls this after each chunk, so the writer itself stays alive here.
void RawRecording::after_chunk() {
    if (m_file == nullptr) {
        return;
    }
    if (!m_file->failure().empty()) {
        stop(m_file->failure());
        return;
    }
    if (m_file->size() >= m_limits.rotation_bytes) {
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
}

}  // namespace kivo::decoder
