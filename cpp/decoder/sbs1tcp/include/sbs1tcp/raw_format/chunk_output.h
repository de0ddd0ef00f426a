// Compresses finished raw chunks and writes them out, counting what is lost.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <span>
#include <vector>

#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::decoder::raw_writer::detail {

// Compresses a finished payload and writes it, with its header, to the writer's stream.
// A chunk that does not compress into `compressed_capacity` bytes is stored plain. Stream
// failures never throw: each lost chunk is counted, and the first of a run is logged.
class ChunkOutput {
public:
    ChunkOutput(std::ostream& out, std::span<const std::byte> dictionary,
                std::size_t compressed_capacity);

    // `flags` holds the writer's signal and timestamp bits; the stored bit is added here.
    void write(std::uint8_t flags, std::uint16_t count, std::span<const std::uint8_t> payload);

    // Chunks with messages that were stored plain because compression failed or did not fit.
    std::uint64_t stored_plain_chunks() const {
        return m_stored_plain.load(std::memory_order_relaxed);
    }
    // Chunks the stream did not take.
    std::uint64_t failed_writes() const { return m_failed_writes.load(std::memory_order_relaxed); }

private:
    bool write_to_stream(std::span<const std::uint8_t> header, std::span<const std::byte> payload);

    std::ostream& m_out;
    zstd::ZSTDCompressor m_compressor;
    std::vector<std::byte> m_compressed;
    std::uint64_t m_failures_in_a_row = 0;
    std::atomic<std::uint64_t> m_stored_plain{0};
    std::atomic<std::uint64_t> m_failed_writes{0};
};

}  // namespace kivo::decoder::raw_writer::detail
