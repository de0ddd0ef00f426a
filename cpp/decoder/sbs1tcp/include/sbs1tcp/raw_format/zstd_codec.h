// Small RAII wrappers over zstd for the raw chunks, with process-wide cost totals.

#pragma once

// Thin wrappers over zstd for the raw frame chunks: one-frame compression with a dictionary,
// and decompression into a caller's buffer.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

struct ZSTD_CCtx_s;
struct ZSTD_DCtx_s;

namespace kivo::zstd {

void destroy_zstd_context(ZSTD_CCtx_s* context);
void destroy_zstd_context(ZSTD_DCtx_s* context);

struct ZstdContextDeleter {
    template <typename Context>
    void operator()(Context* context) const {
        destroy_zstd_context(context);
    }
};

// Process-wide running totals, for the status file and for tests: the compression contexts made
// so far, and the CPU time spent inside compress calls, each call timed on its own thread's CPU
// clock.
std::uint64_t compression_contexts_created();
std::uint64_t compress_cpu_nanoseconds();

// Level 22, and frames without content size, checksum or dictionary id: the chunk header
// already carries the length, and the dictionary is fixed.
class ZSTDCompressor {
public:
    // zstd keeps its own copy of the dictionary; an empty one compresses without. Throws
    // std::runtime_error when zstd refuses the context, a parameter or the dictionary.
    explicit ZSTDCompressor(std::span<const std::byte> dictionary);

    // The whole source as one frame at the front of `destination`; empty when the source is
    // empty, zstd fails or the frame does not fit.
    std::span<std::byte> compress_to_span(std::span<const std::byte> source,
                                          std::span<std::byte> destination);

private:
    std::unique_ptr<ZSTD_CCtx_s, ZstdContextDeleter> m_context;
};

class ZSTDDecompressor {
public:
    // Decompresses with no dictionary into at most `capacity` bytes. Empty when the source is
    // empty or decompression fails; a failure is printed as "Error: <zstd's reason>".
    static std::vector<std::byte> decompress_without_dict(std::span<const std::byte> source,
                                                          unsigned capacity);

    // For reading chunks back: the same dictionary the writer used (empty: none). Throws
    // std::runtime_error when zstd refuses the context or the dictionary.
    explicit ZSTDDecompressor(std::span<const std::byte> dictionary);

    // The one frame that fills `source`, decompressed to the front of `destination`; false
    // when it is not exactly one valid frame or it does not fit.
    bool decompress_to_span(std::span<const std::byte> source, std::span<std::byte> destination,
                            std::size_t& size);

private:
    std::unique_ptr<ZSTD_DCtx_s, ZstdContextDeleter> m_context;
};

}  // namespace kivo::zstd
