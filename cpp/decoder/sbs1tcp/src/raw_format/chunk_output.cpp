// Compresses and writes finished raw chunks, storing plain what does not compress.

#include "sbs1tcp/raw_format/chunk_output.h"

#include <ios>

#include "libcommon/console_logger.h"
#include "sbs1tcp/raw_format/chunk_format.h"

namespace kivo::decoder::raw_writer::detail {

// Compresses a finished chunk's payload with the dictionary, falls back to the plain bytes when
// that yields nothing, and writes header and payload to a borrowed stream. The stream must outlive
// this object. A failed write drops the chunk without a retry and is counted, so later chunks can
// still be tried.
ChunkOutput::ChunkOutput(std::ostream& out, std::span<const std::byte> dictionary,
                         std::size_t compressed_capacity)
    : m_out(out), m_compressor(dictionary), m_compressed(compressed_capacity) {}

void ChunkOutput::write(std::uint8_t flags, std::uint16_t count,
                        std::span<const std::uint8_t> payload) {
    std::span<const std::byte> stored =
        m_compressor.compress_to_span(std::as_bytes(payload), m_compressed);
    // An empty payload also lands here and is marked plain with length 0, but it is left out of
    // the counter.
    if (stored.empty()) {
        flags |= chunk_flag::kStoredPlain;
        stored = std::as_bytes(payload);
        if (!payload.empty()) {
            m_stored_plain.fetch_add(1, std::memory_order_relaxed);
        }
    }
    // Built only now, because flags and length must describe the bytes actually stored, not the
    // payload passed in.
    const auto header =
        serialize_chunk_header({flags, count, static_cast<std::uint32_t>(stored.size())});
    if (write_to_stream(header, stored)) {
        if (m_failures_in_a_row > 0) {
            kivo::libcommon::info("RawWriter - writing chunks again, {} chunks were lost",
                                  m_failures_in_a_row);
            m_failures_in_a_row = 0;
        }
        return;
    }
    m_failed_writes.fetch_add(1, std::memory_order_relaxed);
    // Only the first failure of a run is logged. Three lost chunks in a row give one error, then
    // one info line with the number 3 at the next success.
    if (m_failures_in_a_row++ == 0) {
        kivo::libcommon::error(
            "RawWriter - writing a chunk of {} messages failed; lost chunks are counted until "
            "writing works again",
            count);
    }
}

bool ChunkOutput::write_to_stream(std::span<const std::uint8_t> header,
                                  std::span<const std::byte> payload) {
    // A stream that failed before takes nothing more until its owner clears it.
    if (!m_out) {
        return false;
    }
    try {
        m_out.write(reinterpret_cast<const char*>(header.data()),
                    static_cast<std::streamsize>(header.size()));
        m_out.write(reinterpret_cast<const char*>(payload.data()),
                    static_cast<std::streamsize>(payload.size()));
        // A full disk shows on the chunk it hits, and a crash loses no written chunk.
        m_out.flush();
    } catch (const std::ios_base::failure&) {
        return false;
    }
    // Covers streams that report errors by state instead of by exception.
    return static_cast<bool>(m_out);
}

}  // namespace kivo::decoder::raw_writer::detail
