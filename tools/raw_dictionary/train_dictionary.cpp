// Trains the raw frame chunks' zstd dictionary from chunks that the project's own writers make
// of synthetic traffic, and writes it as the zstd frame the build embeds.
//
// usage: kivofeed-train-dictionary OUT.zst FRAMES.lines...
// (train.sh makes the frame lines and runs this.)

#define ZDICT_STATIC_LINKING_ONLY
#include <zdict.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../traffic/frame_lines.h"
#include "../traffic/tarsk_batches.h"
#include "sbs1tcp/raw_format/raw_dictionary.h"
#include "sbs1tcp/raw_format/raw_reader.h"
#include "sbs1tcp/raw_format/raw_writer.h"
#include "sbs1tcp/raw_format/zstd_codec.h"

namespace {

using kivo::decoder::raw_dictionary::kDictionarySize;
using kivo::decoder::raw_writer::RawChunk;
using kivo::decoder::raw_writer::RawReader;
using kivo::decoder::raw_writer::RawReadStatus;
using kivo::decoder::raw_writer::RecordingRawWriter;
using kivo::decoder::raw_writer::TarskRawWriter;
using kivo::libdecode::ModeSMessage;

// The tarsk controller sends a batch once its adaptive delay (50 to 150 ms) has passed, or
// when the chunk is full, so its chunks come in many sizes.
constexpr std::int64_t kTarskBatchDelays[] = {50, 75, 100, 125, 150};

struct Samples {
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> sizes;

    void append(const Samples& other) {
        bytes.insert(bytes.end(), other.bytes.begin(), other.bytes.end());
        sizes.insert(sizes.end(), other.sizes.begin(), other.sizes.end());
    }
};

// Appends the plain payload of every chunk of `stream` to the samples.
void collect(const std::string& stream, Samples& samples) {
    RawReader reader;
    std::istringstream in(stream);
    RawChunk chunk;
    RawReadStatus status;
    while ((status = reader.read(in, chunk)) == RawReadStatus::Ok) {
        const auto plain = reader.plain_payload();
        if (!plain.empty()) {
            samples.bytes.insert(samples.bytes.end(), plain.begin(), plain.end());
            samples.sizes.push_back(plain.size());
        }
    }
    if (status != RawReadStatus::EndOfInput) {
        throw std::runtime_error(std::string("own chunk unreadable: ") + describe(status));
    }
}

// The tarsk writer over the frames of the formats in `mask`, sent every `delay` ms.
void add_tarsk_chunks(const std::vector<ModeSMessage>& frames, std::uint32_t mask,
                      std::int64_t delay, Samples& samples) {
    std::ostringstream out;
    TarskRawWriter writer(out);
    kivo::tools::write_tarsk_batches(std::span(frames), mask, delay, writer);
    collect(out.str(), samples);
}

void add_recording_chunks(const std::vector<ModeSMessage>& frames, Samples& samples) {
    std::ostringstream out;
    RecordingRawWriter writer(out);
    for (const ModeSMessage& frame : frames) {
        writer.push(frame);
    }
    writer.flush(true);
    collect(out.str(), samples);
}

// Total compressed size of the samples at the writers' settings.
std::size_t compressed_size(const Samples& samples, std::span<const std::byte> dictionary) {
    kivo::zstd::ZSTDCompressor compressor(dictionary);
    std::vector<std::byte> out(2 * 65536);
    std::size_t total = 0;
    std::size_t offset = 0;
    for (std::size_t i = 0; i < samples.sizes.size(); ++i) {
        const auto sample =
            std::as_bytes(std::span(samples.bytes).subspan(offset, samples.sizes[i]));
        total += compressor.compress_to_span(sample, out).size();
        offset += samples.sizes[i];
    }
    return total;
}

std::vector<std::byte> train(const Samples& samples) {
    std::vector<std::byte> dictionary(kDictionarySize);
    ZDICT_fastCover_params_t params{};
    params.d = 0;  // try the usual segment sizes
    params.k = 0;
    params.steps = 40;
    params.splitPoint = 0.75;  // the last quarter of the samples, the last streams, tests
    params.nbThreads = 4;
    params.zParams.compressionLevel = 22;  // the writers' level, for the entropy tables
    params.zParams.notificationLevel = 1;
    const std::size_t size = ZDICT_optimizeTrainFromBuffer_fastCover(
        dictionary.data(), dictionary.size(), samples.bytes.data(), samples.sizes.data(),
        static_cast<unsigned>(samples.sizes.size()), &params);
    if (ZDICT_isError(size)) {
        throw std::runtime_error(std::string("training failed: ") + ZDICT_getErrorName(size));
    }
    if (size != kDictionarySize) {
        throw std::runtime_error("training gave " + std::to_string(size) + " bytes, not " +
                                 std::to_string(kDictionarySize) + ": add traffic");
    }
    return dictionary;
}

// One standard frame with content size and checksum, as the embedded blob must be.
std::vector<std::uint8_t> compress_blob(const std::vector<std::byte>& dictionary) {
    std::vector<std::uint8_t> blob(ZSTD_compressBound(dictionary.size()));
    const std::unique_ptr<ZSTD_CCtx, kivo::zstd::ZstdContextDeleter> context(ZSTD_createCCtx());
    if (!context) {
        throw std::runtime_error("zstd: cannot create a compression context");
    }
    // The content size is in the frame header unless switched off.
    std::size_t size = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, 22);
    if (!ZSTD_isError(size)) {
        size = ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 1);
    }
    if (!ZSTD_isError(size)) {
        size = ZSTD_compress2(context.get(), blob.data(), blob.size(), dictionary.data(),
                              dictionary.size());
    }
    if (ZSTD_isError(size)) {
        throw std::runtime_error(std::string("compressing the dictionary: ") +
                                 ZSTD_getErrorName(size));
    }
    blob.resize(size);
    return blob;
}

// On the training samples themselves; bench_raw_writer measures held-out traffic.
void print_ratio(const char* what, const Samples& samples, std::span<const std::byte> dictionary) {
    const double plain = static_cast<double>(samples.bytes.size());
    std::printf(
        "%s: %zu chunks, %.0f plain bytes, ratio %.2f without and %.2f with the "
        "dictionary (training samples)\n",
        what, samples.sizes.size(), plain, plain / compressed_size(samples, {}),
        plain / compressed_size(samples, dictionary));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::cerr << "usage: " << argv[0] << " OUT.zst FRAMES.lines...\n";
        return 2;
    }
    try {
        // By stream, so the optimiser's held-out quarter of the samples comes from aircraft
        // that its training part never saw.
        Samples all;
        Samples tarsk;
        Samples recording;
        for (int i = 2; i < argc; ++i) {
            std::ifstream in(argv[i]);
            if (!in) {
                throw std::runtime_error(std::string("cannot open ") + argv[i]);
            }
            // Spread the streams over about three years and over the day.
            const std::int64_t shift = (i - 2) * std::int64_t{86400 * 97 + 3600 * 5 + 1234};
            const auto frames = kivo::tools::read_frame_lines(in, shift);
            const std::size_t stream = static_cast<std::size_t>(i - 2);
            const std::size_t delays = std::size(kTarskBatchDelays);
            Samples stream_tarsk;
            Samples stream_recording;
            add_tarsk_chunks(frames, kivo::tools::kTarskDefaultMask,
                             kTarskBatchDelays[stream % delays], stream_tarsk);
            add_tarsk_chunks(frames, kivo::tools::kAllFormats,
                             kTarskBatchDelays[(stream + 2) % delays], stream_tarsk);
            add_recording_chunks(frames, stream_recording);
            all.append(stream_tarsk);
            all.append(stream_recording);
            tarsk.append(stream_tarsk);
            recording.append(stream_recording);
            std::printf("%s: %zu frames\n", argv[i], frames.size());
        }
        const auto dictionary = train(all);
        const auto blob = compress_blob(dictionary);
        if (kivo::zstd::ZSTDDecompressor::decompress_without_dict(std::as_bytes(std::span(blob)),
                                                                  kDictionarySize) != dictionary) {
            throw std::runtime_error("the compressed dictionary does not decompress to itself");
        }
        std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(blob.data()),
                  static_cast<std::streamsize>(blob.size()));
        if (!out.flush()) {
            throw std::runtime_error(std::string("cannot write ") + argv[1]);
        }
        std::printf("%s: dictionary id %u, %zu bytes, %zu compressed\n", argv[1],
                    ZDICT_getDictID(dictionary.data(), dictionary.size()), dictionary.size(),
                    blob.size());
        print_ratio("tarsk chunks", tarsk, dictionary);
        print_ratio("recording chunks", recording, dictionary);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
}
