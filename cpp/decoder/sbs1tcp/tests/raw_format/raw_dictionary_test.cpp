// Random frame mixes through the writers, compression and the reader: what comes back is
// every stored frame, whole, with its timestamp in the writer's unit.

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>
#include <vector>

#include <test_support/capture_stdout.h>
#include <test_support/raw_chunks.h>
#include "sbs1tcp/raw_format/raw_dictionary.h"
#include "sbs1tcp/raw_format/raw_reader.h"
#include "sbs1tcp/raw_format/raw_writer.h"
#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::decoder::raw_writer {
namespace {

using libdecode::ModeSMessage;
using testing::bytes_of;
using testing::finish_frame;

// A receiver's mix: replies and squitters of a pool of aircraft (more than one chunk's 256,
// many sharing a bucket), DF18 with every control field, formats the chunk does not hold, and
// time that mostly runs forward in small steps but sometimes jumps back.
class FrameMix {
public:
    explicit FrameMix(unsigned seed) : m_random(seed) {
        for (int i = 0; i < 400; ++i) {
            // Bits 4 to 11 from a small set, so buckets overflow into their chains.
            const std::uint32_t bucket_bits = (next(8) & 0x0F) << 4;
            m_addresses.push_back((next(24) & 0xFFF00F) | bucket_bits | 0x100000);
        }
    }

    ModeSMessage next_frame() {
        static constexpr unsigned kFormats[] = {0, 4, 5, 11, 16, 17, 17, 17, 18, 20, 21, 19, 24};
        const unsigned df = kFormats[next(8) % std::size(kFormats)];
        const std::uint32_t address = m_addresses[next(16) % m_addresses.size()];
        ModeSMessage message{};
        for (auto& byte : message.frame) {
            byte = static_cast<std::uint8_t>(next(8));
        }
        message.frame[0] = static_cast<std::uint8_t>(df << 3 | (message.frame[0] & 7));
        if (df == 11 || df == 17 || df == 18 || df == 19) {
            message.frame[1] = static_cast<std::uint8_t>(address >> 16);
            message.frame[2] = static_cast<std::uint8_t>(address >> 8);
            message.frame[3] = static_cast<std::uint8_t>(address);
        }
        finish_frame(message, address);
        m_time_ns += next(1) == 0 && next(4) == 0 ? -std::int64_t(next(20)) * 1000
                                                  : std::int64_t(next(22)) * 10;
        const std::int64_t ns = m_time_ns;
        message.receive_time.tv_sec = static_cast<std::int32_t>(1'700'000'000 + ns / 1'000'000'000);
        message.receive_time.tv_usec = static_cast<std::int32_t>(ns % 1'000'000'000 / 1000);
        message.seconds_of_day = static_cast<std::uint32_t>(ns / 1'000'000'000 % 86400);
        message.nanoseconds = static_cast<std::uint32_t>(ns % 1'000'000'000);
        message.signal_level = static_cast<std::uint8_t>(next(8));
        return message;
    }

private:
    std::uint32_t next(unsigned bits) {
        return static_cast<std::uint32_t>(m_random()) & ((1u << bits) - 1);
    }

    std::mt19937 m_random;
    std::vector<std::uint32_t> m_addresses;
    std::int64_t m_time_ns = 3'600'000'000'000;
};

template <typename Writer>
struct WriterCase;

// The recording writer: receiver milliseconds of day.
template <>
struct WriterCase<RecordingRawWriter> {
    static std::uint64_t timestamp(const ModeSMessage& m) {
        return std::uint64_t{m.seconds_of_day} * 1000 + m.nanoseconds / 1'000'000;
    }
    static constexpr bool kSignal = false;
};

// The tarsk writer: receive time in milliseconds.
template <>
struct WriterCase<TarskRawWriter> {
    static std::uint64_t timestamp(const ModeSMessage& m) {
        return std::uint64_t(m.receive_time.tv_sec) * 1000 + m.receive_time.tv_usec / 1000;
    }
    static constexpr bool kSignal = false;
};

// Signal levels and receiver nanoseconds, which the format allows and no user writes yet.
using SignalWriter = RawWriter<4096, RawWriterRSSI::WithSignalLevel,
                               RawWriterTS::ReceiverNanosecondsOfDay, RawWriterWM::Default>;
template <>
struct WriterCase<SignalWriter> {
    static std::uint64_t timestamp(const ModeSMessage& m) {
        return std::uint64_t{m.seconds_of_day} * 1'000'000'000 + m.nanoseconds;
    }
    static constexpr bool kSignal = true;
};

// Writes `count` frames of the mix, then checks that the chunks give back exactly the frames
// the writer keeps, in order.
template <typename Writer>
void check_round_trip(unsigned seed, int count, std::span<const std::byte> dictionary) {
    std::ostringstream out;
    Writer writer(out, dictionary);
    FrameMix mix(seed);
    std::vector<ModeSMessage> kept;
    for (int i = 0; i < count; ++i) {
        const ModeSMessage frame = mix.next_frame();
        writer.push(frame);
        if (frame.get_addr() != 0 && writer.is_df_supported(frame.get_df())) {
            kept.push_back(frame);
        }
    }
    writer.flush(true);

    RawReader reader(dictionary);
    const auto bytes = bytes_of(out);
    const auto chunks = testing::read_all(reader, bytes);
    std::size_t index = 0;
    std::size_t offset = 0;
    for (const RawChunk& chunk : chunks) {
        if (chunk.header.count > 0) {
            ASSERT_EQ(chunk.header.flags & chunk_flag::kStoredPlain, 0) << "chunks compress";
            // The chunk header holds the length and the dictionary is fixed: the frame
            // carries no content size, checksum or dictionary id.
            ZSTD_frameHeader frame_header{};
            ASSERT_EQ(ZSTD_getFrameHeader(&frame_header, &bytes[offset + kChunkHeaderSize],
                                          chunk.header.length),
                      0u);
            EXPECT_EQ(frame_header.frameContentSize, ZSTD_CONTENTSIZE_UNKNOWN);
            EXPECT_EQ(frame_header.checksumFlag, 0u);
            EXPECT_EQ(frame_header.dictID, 0u);
        }
        offset += kChunkHeaderSize + chunk.header.length;
        for (const RawFrame& frame : chunk.frames) {
            ASSERT_LT(index, kept.size());
            const ModeSMessage& sent = kept[index++];
            const ModeSMessage& got = frame.message;
            ASSERT_EQ(std::memcmp(got.frame, sent.frame, sent.length()), 0) << "frame " << index;
            EXPECT_EQ(got.get_addr(), sent.get_addr()) << "frame " << index;
            EXPECT_EQ(frame.timestamp, WriterCase<Writer>::timestamp(sent)) << "frame " << index;
            if (WriterCase<Writer>::kSignal) {
                EXPECT_EQ(got.signal_level, sent.signal_level) << "frame " << index;
            }
        }
    }
    EXPECT_EQ(index, kept.size());
    EXPECT_GT(chunks.size(), 2u) << "the mix spans several chunks";
}

template <typename Writer>
class RawRoundTrip : public ::testing::Test {};
using Writers = ::testing::Types<RecordingRawWriter, TarskRawWriter, SignalWriter>;
TYPED_TEST_SUITE(RawRoundTrip, Writers);

TYPED_TEST(RawRoundTrip, WithTheBuiltInDictionary) {
    const auto dictionary = raw_dictionary::Dictionary();
    for (unsigned seed = 1; seed <= 3; ++seed) {
        check_round_trip<TypeParam>(seed, 12'000, dictionary);
    }
}

// What the writers fall back to when the built-in blob is damaged.
TYPED_TEST(RawRoundTrip, WithoutADictionary) {
    check_round_trip<TypeParam>(7, 12'000, {});
}

TEST(RawDictionary, BuiltInDictionary) {
    const auto dictionary = raw_dictionary::Dictionary();
    ASSERT_EQ(dictionary.size(), raw_dictionary::kDictionarySize);
    const std::uint8_t magic[] = {0x37, 0xA4, 0x30, 0xEC};
    EXPECT_EQ(std::memcmp(dictionary.data(), magic, sizeof(magic)), 0);
    EXPECT_EQ(raw_dictionary::Dictionary(), dictionary) << "the same bytes at every call";
}

TEST(RawDictionary, DamagedBlobGivesNoDictionary) {
    std::vector<std::byte> blob(raw_dictionary::built_in_blob().begin(),
                                raw_dictionary::built_in_blob().end());
    blob[blob.size() / 2] ^= std::byte{0x55};
    const std::string printed = [&] {
        StdoutCapture capture;
        EXPECT_TRUE(
            zstd::ZSTDDecompressor::decompress_without_dict(blob, raw_dictionary::kDictionarySize)
                .empty());
        std::fflush(stdout);
        return capture.text();
    }();
    EXPECT_EQ(printed.rfind("Error: ", 0), 0u) << printed;
}

}  // namespace
}  // namespace kivo::decoder::raw_writer
