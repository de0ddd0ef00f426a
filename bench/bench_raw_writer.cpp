// Cost of packing frames into raw frame chunks with compression, and what the compression and
// the built-in dictionary save, over a realistic mix (150 aircraft over 20 s, held out from the
// dictionary's training traffic).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
#include <sstream>
#include <string>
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

}  // namespace
