// zstd compression and decompression for raw chunks, timed on the thread's CPU clock.

#include "sbs1tcp/raw_format/zstd_codec.h"

#include <zstd.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace kivo::zstd {

namespace {

// Compresses raw chunks with zstd and decompresses them again. Each constructor sets up one
// context, with a dictionary if given, and throws when that fails; the compress and decompress
// calls then reuse the context and report failure through what they return. Compression contexts
// and the CPU time spent compressing are totalled in two process-wide counters, which can be read
// from other threads.
constexpr int kCompressionLevel = 22;

std::atomic<std::uint64_t> g_contexts_created{0};
std::atomic<std::uint64_t> g_compress_cpu_ns{0};

// Two readings can be subtracted only within one thread, since each thread has its own clock; it
// stands still while the thread is blocked. A reading of 2 s and 5 ns gives 2,000,000,005.
std::uint64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

void check(std::size_t code, const char* what) {
    if (ZSTD_isError(code)) {
        throw std::runtime_error(std::string("zstd: ") + what + ": " + ZSTD_getErrorName(code));
    }
}

}  // namespace

std::uint64_t compression_contexts_created() {
    return g_contexts_created.load(std::memory_order_relaxed);
}

std::uint64_t compress_cpu_nanoseconds() {
    return g_compress_cpu_ns.load(std::memory_order_relaxed);
}

void destroy_zstd_context(ZSTD_CCtx* context) {
    ZSTD_freeCCtx(context);
}

void destroy_zstd_context(ZSTD_DCtx* context) {
    ZSTD_freeDCtx(context);
}

ZSTDCompressor::ZSTDCompressor(std::span<const std::byte> dictionary)
    : m_context(ZSTD_createCCtx()) {
    if (!m_context) {
        throw std::runtime_error("zstd: cannot create a compression context");
    }
    // Counted as soon as the context exists, so a constructor that throws on a later parameter has
    // still counted.
    g_contexts_created.fetch_add(1, std::memory_order_relaxed);
    ZSTD_CCtx* context = m_context.get();
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, kCompressionLevel),
          "compression level");
    // With this flag and the next two off, a frame carries no content size, checksum or dictionary
    // id. The decompressing side must therefore bring its own output capacity and the matching
    // dictionary.
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0), "content size flag");
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0), "checksum flag");
    check(ZSTD_CCtx_setParameter(context, ZSTD_c_dictIDFlag, 0), "dictionary id flag");
    if (!dictionary.empty()) {
        check(ZSTD_CCtx_loadDictionary(context, dictionary.data(), dictionary.size()),
              "dictionary");
    }
}

std::span<std::byte> ZSTDCompressor::compress_to_span(std::span<const std::byte> source,
                                                      std::span<std::byte> destination) {
    if (source.empty()) {
        return {};
    }
    const std::uint64_t started = thread_cpu_ns();
    const std::size_t size = ZSTD_compress2(m_context.get(), destination.data(), destination.size(),
                                            source.data(), source.size());
    // Added before the error check, so the time of failed calls counts too.
    g_compress_cpu_ns.fetch_add(thread_cpu_ns() - started, std::memory_order_relaxed);
    // A failure looks the same as an empty source; a real frame has at least a header, so it is
    // never empty.
    if (ZSTD_isError(size)) {
        return {};
    }
    return destination.first(size);
}

std::vector<std::byte> ZSTDDecompressor::decompress_without_dict(std::span<const std::byte> source,
                                                                 unsigned capacity) {
    if (source.empty()) {
        return {};
    }
    // The capacity is a hard upper bound: a larger result makes zstd return an error instead of
    // growing the buffer.
    std::vector<std::byte> out(capacity);
    const std::size_t size = ZSTD_decompress(out.data(), out.size(), source.data(), source.size());
    if (ZSTD_isError(size)) {
        std::printf("Error: %s\n", ZSTD_getErrorName(size));
        return {};
    }
    out.resize(size);
    return out;
}

ZSTDDecompressor::ZSTDDecompressor(std::span<const std::byte> dictionary)
    : m_context(ZSTD_createDCtx()) {
    if (!m_context) {
        throw std::runtime_error("zstd: cannot create a decompression context");
    }
    if (!dictionary.empty()) {
        check(ZSTD_DCtx_loadDictionary(m_context.get(), dictionary.data(), dictionary.size()),
              "dictionary");
    }
}

// The size means something only after true: a refused frame leaves it untouched, and a failed
// decompression leaves zstd's error code in it.
bool ZSTDDecompressor::decompress_to_span(std::span<const std::byte> source,
                                          std::span<std::byte> destination, std::size_t& size) {
    // One frame and nothing after it: concatenated or skippable frames are no chunk payload.
    if (ZSTD_findFrameCompressedSize(source.data(), source.size()) != source.size()) {
        return false;
    }
    size = ZSTD_decompressDCtx(m_context.get(), destination.data(), destination.size(),
                               source.data(), source.size());
    return !ZSTD_isError(size);
}

}  // namespace kivo::zstd
