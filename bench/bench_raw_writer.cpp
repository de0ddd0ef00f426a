// Cost of packing frames into raw frame chunks with compression, and what the compression and
// the built-in dictionary save, over a realistic mix (150 aircraft over 20 s, held out from the
// dictionary's training traffic); and the cost of the compress call alone, warm (chunks back to
// back) and cold (each chunk alone, after its caches were filled with other data and an idle
// gap, as the tarsk feed compresses one chunk per batch delay).

#include <benchmark/benchmark.h>

#include <chrono>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tools/traffic/frame_lines.h"
#include "../tools/traffic/tarsk_batches.h"
#include "sbs1tcp/raw_format/raw_dictionary.h"
#include "sbs1tcp/raw_format/raw_reader.h"
#include "sbs1tcp/raw_format/raw_writer.h"
#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::bench {
extern const std::uint8_t gRawWriterTrafficData[];
extern const std::size_t gRawWriterTrafficSize;
}  // namespace kivo::bench

namespace {

using kivo::decoder::raw_writer::RawChunk;
using kivo::decoder::raw_writer::RawReader;
using kivo::decoder::raw_writer::RawReadStatus;
using kivo::decoder::raw_writer::RecordingRawWriter;
using kivo::decoder::raw_writer::TarskRawWriter;
using kivo::libdecode::ModeSMessage;

const std::vector<ModeSMessage>& traffic() {
    static const std::vector<ModeSMessage> frames = [] {
        const auto text = kivo::zstd::ZSTDDecompressor::decompress_without_dict(
            std::as_bytes(
                std::span(kivo::bench::gRawWriterTrafficData, kivo::bench::gRawWriterTrafficSize)),
            4u << 20);
        std::istringstream in(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
        return kivo::tools::read_frame_lines(in);
    }();
    return frames;
}

const std::vector<std::byte>& dictionary_for(bool with_dictionary) {
    static const std::vector<std::byte> built_in = kivo::decoder::raw_dictionary::Dictionary();
    static const std::vector<std::byte> none;
    return with_dictionary ? built_in : none;
}

// Plain payload bytes over stored payload bytes, and chunk bytes (as sent) per frame.
void report_sizes(benchmark::State& state, const std::string& chunks, bool with_dictionary) {
    RawReader reader(dictionary_for(with_dictionary));
    std::istringstream in(chunks);
    RawChunk chunk;
    double plain = 0;
    double stored = 0;
    double frames = 0;
    double count = 0;
    while (reader.read(in, chunk) == RawReadStatus::Ok) {
        plain += static_cast<double>(reader.plain_payload().size());
        stored += chunk.header.length;
        frames += static_cast<double>(chunk.frames.size());
        ++count;
    }
    state.counters["ratio"] = plain / stored;
    state.counters["chunk_bytes"] = (stored + 7 * count) / count;
    state.counters["bytes_per_frame"] = (stored + 7 * count) / frames;
}

// Frames the writer takes per second. Args: with the dictionary (0/1); the batch delay in ms
// (0: only full chunks); all formats (1) or the controller's default DF 17, 20 and 21 (0).
void BM_TarskChunks(benchmark::State& state) {
    const bool with_dictionary = state.range(0) != 0;
    const std::int64_t delay = state.range(1);
    const std::uint32_t mask =
        state.range(2) != 0 ? kivo::tools::kAllFormats : kivo::tools::kTarskDefaultMask;
    std::int64_t selected = 0;
    for (const ModeSMessage& frame : traffic()) {
        selected += (mask >> frame.get_df()) & 1;
    }
    std::ostringstream out;
    TarskRawWriter writer(out, dictionary_for(with_dictionary));
    std::int64_t frames = 0;
    for (auto _ : state) {
        out.str("");
        kivo::tools::write_tarsk_batches(std::span(traffic()), mask, delay, writer);
        frames += selected;
    }
    state.SetItemsProcessed(frames);
    report_sizes(state, out.str(), with_dictionary);
}
BENCHMARK(BM_TarskChunks)
    ->ArgNames({"dict", "delay_ms", "all_df"})
    ->ArgsProduct({{0, 1}, {0, 100}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

void BM_RecordingChunks(benchmark::State& state) {
    const bool with_dictionary = state.range(0) != 0;
    std::ostringstream out;
    RecordingRawWriter writer(out, dictionary_for(with_dictionary));
    std::int64_t frames = 0;
    for (auto _ : state) {
        out.str("");
        for (const ModeSMessage& frame : traffic()) {
            writer.push(frame);
        }
        writer.flush(true);
        frames += static_cast<std::int64_t>(traffic().size());
    }
    state.SetItemsProcessed(frames);
    report_sizes(state, out.str(), with_dictionary);
}
BENCHMARK(BM_RecordingChunks)->ArgName("dict")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The plain payloads of the chunks the tarsk controller makes of the traffic (its default
// formats, 100 ms batches), and how many frames they hold.
struct PlainChunks {
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<std::int64_t> frames_in;  // of each payload
    std::int64_t frames = 0;
};

const PlainChunks& tarsk_plain_chunks() {
    static const PlainChunks chunks = [] {
        std::ostringstream out;
        TarskRawWriter writer(out, dictionary_for(true));
        kivo::tools::write_tarsk_batches(std::span(traffic()), kivo::tools::kTarskDefaultMask, 100,
                                         writer);
        PlainChunks plain;
        RawReader reader(dictionary_for(true));
        std::istringstream in(out.str());
        RawChunk chunk;
        while (reader.read(in, chunk) == RawReadStatus::Ok) {
            if (!chunk.frames.empty()) {
                plain.payloads.emplace_back(reader.plain_payload().begin(),
                                            reader.plain_payload().end());
                plain.frames_in.push_back(static_cast<std::int64_t>(chunk.frames.size()));
                plain.frames += plain.frames_in.back();
            }
        }
        return plain;
    }();
    return chunks;
}

// Writes every cache line of a buffer larger than the caches that the compressor's tables sit in.
void fill_caches_with_other_data(std::vector<std::uint8_t>& buffer) {
    for (std::size_t at = 0; at < buffer.size(); at += 64) {
        buffer[at] = static_cast<std::uint8_t>(buffer[at] + 1);
    }
    benchmark::ClobberMemory();
}

// One level-22 compress call with the built-in dictionary per iteration, in the context the
// feed keeps. Args: MiB of other data written between two calls (0: back to back); an idle gap
// in ms before each call. CPU per chunk is the iteration time; per frame is `cpu_per_frame`.
void BM_ZstdChunkCompress(benchmark::State& state) {
    const PlainChunks& chunks = tarsk_plain_chunks();
    std::vector<std::uint8_t> other(static_cast<std::size_t>(state.range(0)) << 20);
    const auto gap = std::chrono::milliseconds(state.range(1));
    kivo::zstd::ZSTDCompressor compressor(dictionary_for(true));
    std::vector<std::byte> destination(1500 + 1500 / 8);
    std::size_t next = 0;
    std::int64_t frames = 0;
    std::int64_t failed = 0;
    for (auto _ : state) {
        if (!other.empty() || gap.count() > 0) {
            state.PauseTiming();
            fill_caches_with_other_data(other);
            std::this_thread::sleep_for(gap);
            state.ResumeTiming();
        }
        const auto& payload = chunks.payloads[next];
        failed +=
            compressor.compress_to_span(std::as_bytes(std::span(payload)), destination).empty();
        frames += chunks.frames_in[next];
        next = (next + 1) % chunks.payloads.size();
    }
    state.counters["cpu_per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["frames_per_chunk"] =
        static_cast<double>(chunks.frames) / static_cast<double>(chunks.payloads.size());
    if (failed != 0) {
        state.SkipWithError("a chunk did not compress");
    }
}
BENCHMARK(BM_ZstdChunkCompress)
    ->ArgNames({"other_mib", "gap_ms"})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({8, 50})
    ->Iterations(200)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
