// The raw format writer: timestamp deltas, payloads, chunk limits, compression, write failures.

#include "sbs1tcp/raw_format/raw_writer.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <test_support/logged_by.h>
#include <test_support/raw_chunks.h>
#include <test_support/scratch_dir.h>
#include "sbs1tcp/raw_format/raw_reader.h"
#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::decoder::raw_writer {
namespace {

using libdecode::ModeSMessage;
using libdecode::testing::frame_from_hex;
using testing::bytes_of;
using testing::finish_frame;
using testing::hex_of;
using testing::plain_payload_of;

// A frame at receiver time `seconds` + `nanoseconds` of the day.
ModeSMessage at_time_of_day(std::string_view hex, std::uint32_t seconds, std::uint32_t nanoseconds,
                            std::uint32_t address = 0) {
    ModeSMessage message = frame_from_hex(hex, 0, address);
    message.seconds_of_day = seconds;
    message.nanoseconds = nanoseconds;
    return message;
}

// A frame received at `milliseconds` since 1970.
ModeSMessage received_at(std::string_view hex, std::int64_t milliseconds,
                         std::uint32_t address = 0) {
    ModeSMessage message = frame_from_hex(hex, 0, address);
    message.receive_time.tv_sec = static_cast<std::int32_t>(milliseconds / 1000);
    message.receive_time.tv_usec = static_cast<std::int32_t>(milliseconds % 1000 * 1000 + 999);
    return message;
}

TEST(RawChunkFormat, TimestampDeltaEncoding) {
    struct Case {
        std::uint64_t value;
        const char* encoding;
        const char* what;
    };
    const Case cases[] = {
        {0, "80", "the stop bit alone"},
        {127, "FF", "the largest one-byte value"},
        {128, "00 81", "the first two-byte value: stop bit on the last byte only"},
        {300, "2C 82", "low group first"},
        {16384, "00 00 81", "the first three-byte value"},
        {1'700'000'000'123, "7B 50 15 7F 3C B1", "a tarsk chunk's first delta: 6 bytes"},
        {~std::uint64_t{0}, "7F 7F 7F 7F 7F 7F 7F 7F 7F 81", "2^64-1: the longest, 10 bytes"},
        {std::uint64_t{0} - 5, "7B 7F 7F 7F 7F 7F 7F 7F 7F 81", "a step 5 back wraps"},
    };
    for (const auto& c : cases) {
        std::uint8_t out[10] = {};
        const std::size_t used = encode_timestamp_delta(c.value, out);
        EXPECT_EQ(hex_of(std::span(out, used)), c.encoding) << c.what;
    }
}

TEST(RawWriter, EmptyFlushStoresPlainWithTheInstanceFlags) {
    std::ostringstream recording_out;
    RecordingRawWriter recording(recording_out);
    recording.flush(false);
    EXPECT_EQ(hex_of(bytes_of(recording_out)), "06 00 00 00 00 00 00");

    std::ostringstream tarsk_out;
    TarskRawWriter tarsk(tarsk_out);
    tarsk.flush(false);
    EXPECT_EQ(hex_of(bytes_of(tarsk_out)), "12 00 00 00 00 00 00");
    EXPECT_EQ(tarsk.stored_plain_chunks(), 0u) << "an empty chunk is no compression failure";
}

// Frames of aircraft 4840D6, whose replies are the published examples, at receiver times of day.
TEST(RawWriter, RecordingPayload) {
    std::ostringstream out;
    RecordingRawWriter writer(out);
    writer.push(at_time_of_day("8D4840D6202CC371C32CE0576098", 3600, 500'000'000));
    writer.push(at_time_of_day("8D4840D6202CC371C32CE0576098", 3600, 600'999'999));
    writer.push(at_time_of_day("20001718024EBD", 3600, 650'000'000, 0x4840D6));
    writer.flush(true);

    const auto chunk = bytes_of(out);
    ASSERT_GE(chunk.size(), kChunkHeaderSize);
    EXPECT_EQ(hex_of(std::span(chunk).first(3)), "04 03 00") << "compressed, 3 messages";
    RawReader reader;
    EXPECT_EQ(hex_of(plain_payload_of(reader, chunk)),
              "01 "                                            // bitmap: message 0 is new
              "74 60 5B 81 8D 48 40 D6 20 2C C3 71 C3 2C E0 "  // 3,600,500 ms; DF17 in full
              "E4 8D 00 20 2C C3 71 C3 2C E0 "                 // +100 ms (truncated); #0
              "B2 20 00 17 18 00");                            // +50 ms; DF4 body, #0
}

// Every stored format and address case, ignored frames among them, on the tarsk writer.
TEST(RawWriter, TarskPayload) {
    std::ostringstream out;
    TarskRawWriter writer(out);
    const std::int64_t t = 1'700'000'000'123;
    writer.push(received_at("5D4840D6F8740F", t));                               // DF11, new #0
    writer.push(received_at("8D4840D6202CC371C32CE0576098", t + 10));            // DF17, #0
    writer.push(received_at("C0ABCDEF000000000000000000C0", t + 11));            // DF24: ignored
    writer.push(received_at("A000139381951536E024D4CCF6B5", t + 15, 0x3C4DD2));  // DF20, new #1
    writer.push(received_at("914840D6202CC371C32CE0721D15", t + 15));            // DF18 CF1, new #2
    writer.push(received_at("98ABCDEF000000000000000000C0", t + 16));            // DF19: ignored
    writer.push(received_at("93ABCDEF000000000000000000C0", t + 16));  // no address: ignored
    writer.push(received_at("5D4840D6F8740F", t + 12));                // 3 ms back, #0
    writer.push(received_at("02011030F39759", t + 12, 0x4840D6));      // DF0, #0
    writer.push(received_at("28000AAA02E41F", t + 13, 0x4840D6));      // DF5, #0
    writer.push(received_at("A8000AAA202CC371C32CE0723916", t + 14, 0x4840D6));  // DF21, #0
    writer.push(received_at("80E1969358B9B3A4E6C34EB3CC09", t + 14, 0x3C6586));  // DF16, new #3
    EXPECT_EQ(writer.num_messages(), 9u);
    writer.flush(true);

    const auto chunk = bytes_of(out);
    ASSERT_GE(chunk.size(), kChunkHeaderSize);
    EXPECT_EQ(hex_of(std::span(chunk).first(3)), "10 09 00") << "compressed, 9 messages";
    RawReader reader;
    EXPECT_EQ(hex_of(plain_payload_of(reader, chunk)),
              "0D "                                             // new: 0, 2, 3
              "7B 50 15 7F 3C B1 5D 48 40 D6 "                  // full time; DF11 new
              "8A 8D 00 20 2C C3 71 C3 2C E0 "                  // DF17 known
              "85 A0 00 13 93 81 95 15 36 E0 24 D4 3C 4D D2 "   // DF20 + address
              "80 91 48 40 D6 20 2C C3 71 C3 2C E0 "            // CF1 flag: own number
              "7D 7F 7F 7F 7F 7F 7F 7F 7F 81 5D 00 "            // wrapped delta; DF11
              "80 02 01 10 30 00 "                              // DF0 body, #0
              "81 28 00 0A AA 00 "                              // DF5
              "81 A8 00 0A AA 20 2C C3 71 C3 2C E0 00 "         // DF21
              "01 "                                             // bitmap of message 8
              "80 80 E1 96 93 58 B9 B3 A4 E6 C3 4E 3C 65 86");  // DF16 + address
}

// Pushes copies of `frame` (a new address for each, when `distinct`) until the writer writes a
// chunk by itself; returns the count the flush callback saw and the chunk.
template <typename Writer>
std::pair<unsigned, std::vector<std::uint8_t>> fill_one_chunk(Writer& writer,
                                                              std::ostringstream& out,
                                                              ModeSMessage frame, bool distinct) {
    unsigned seen = 0;
    writer.set_flush_callback([&] { seen = writer.num_messages(); });
    for (std::uint32_t i = 1; seen == 0 && i < 200'000; ++i) {
        if (distinct) {
            frame.frame[1] = static_cast<std::uint8_t>(i >> 16);
            frame.frame[2] = static_cast<std::uint8_t>(i >> 8);
            frame.frame[3] = static_cast<std::uint8_t>(i);
            frame.address = 0;
        }
        writer.push(frame);
    }
    EXPECT_EQ(writer.num_messages(), 0u) << "a written chunk starts afresh";
    return {seen, bytes_of(out)};
}

TEST(RawWriter, ChunkEndsAtItsLimits) {
    const ModeSMessage df11 = frame_from_hex("5D4840D6F8740F");
    const ModeSMessage df17 = frame_from_hex("8D4840D6202CC371C32CE0576098");
    // A known DF17 record is 10 bytes, plus a bitmap byte every 8 messages: the chunk ends with
    // the first record that reaches the limit.
    const auto ends_at = [](std::size_t size, std::size_t limit) {
        return size >= limit && size < limit + 11;
    };
    RawReader reader;
    {
        // The 256th address ends the chunk after its message; the next starts a new table.
        std::ostringstream out;
        TarskRawWriter writer(out);
        const auto [count, chunk] = fill_one_chunk(writer, out, df11, true);
        EXPECT_EQ(count, 256u);
        writer.push(df11);
        writer.flush(true);
        const auto both = bytes_of(out);
        RawChunk next;
        std::size_t consumed = 0;
        ASSERT_EQ(reader.read(std::span(both).subspan(chunk.size()), next, consumed),
                  RawReadStatus::Ok);
        EXPECT_EQ(hex_of(reader.plain_payload()), "01 80 5D 48 40 D6") << "number 0, new";
    }
    {
        std::ostringstream out;
        TarskRawWriter writer(out);
        const auto [count, chunk] = fill_one_chunk(writer, out, df17, false);
        EXPECT_TRUE(ends_at(plain_payload_of(reader, chunk).size(), 1500)) << count;
    }
    {
        std::ostringstream out;
        RecordingRawWriter writer(out);
        const auto [count, chunk] = fill_one_chunk(writer, out, df17, false);
        EXPECT_TRUE(ends_at(plain_payload_of(reader, chunk).size(), 65536)) << count;
    }
    {
        // A chunk never holds more than 65,535 messages (3-byte DF11 records here).
        std::ostringstream out;
        RawWriter<1 << 20, RawWriterRSSI::NoSignalLevel, RawWriterTS::ReceiverMillisecondsOfDay,
                  RawWriterWM::Default>
            writer(out);
        const auto [count, chunk] = fill_one_chunk(writer, out, df11, false);
        EXPECT_EQ(count, 65535u);
        EXPECT_EQ(hex_of(std::span(chunk).subspan(1, 2)), "FF FF");
    }
}

TEST(RawWriter, AddressesDifferingInFlagBitsGetTwoNumbers) {
    std::ostringstream out;
    TarskRawWriter writer(out);
    writer.push(frame_from_hex("8D4840D6202CC371C32CE0576098"));  // 4840D6
    writer.push(frame_from_hex("914840D6202CC371C32CE0721D15"));  // 4840D6 | CF1 flag
    writer.push(frame_from_hex("914840D6202CC371C32CE0721D15"));
    writer.flush(true);
    RawReader reader;
    const auto payload = plain_payload_of(reader, bytes_of(out));
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(payload[0], 0x03) << "two new addresses, then a known one";
    EXPECT_EQ(hex_of(std::span(payload).last(9)), "91 01 20 2C C3 71 C3 2C E0");
}

TEST(RawWriter, FlushCallbackAndReset) {
    std::ostringstream out;
    TarskRawWriter writer(out);
    int calls = 0;
    writer.set_flush_callback([&] { ++calls; });
    const ModeSMessage frame = frame_from_hex("8D4840D6202CC371C32CE0576098");

    writer.push(frame);
    writer.flush(true);
    EXPECT_EQ(calls, 0) << "flush(true) suppresses the callback";
    writer.flush(false);
    EXPECT_EQ(calls, 1);

    writer.push(frame);
    writer.reset();
    EXPECT_EQ(writer.num_messages(), 0u);
    writer.push(frame);
    writer.flush(true);

    RawReader reader;
    const auto chunks = testing::read_all(reader, bytes_of(out));
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[1].header.count, 0u);
    ASSERT_EQ(chunks[2].frames.size(), 1u) << "the reset chunk was dropped";
    EXPECT_EQ(chunks[2].header.flags, 0x10);
}

TEST(RawWriter, ChunkThatDoesNotCompressIsStoredPlainAndCounted) {
    // Room for 8 bytes plus one eighth: no zstd frame of a whole record fits in 9 bytes.
    std::ostringstream out;
    RawWriter<8, RawWriterRSSI::NoSignalLevel, RawWriterTS::ReceiverMillisecondsOfDay,
              RawWriterWM::Default>
        writer(out);
    writer.push(at_time_of_day("8D4840D6202CC371C32CE0576098", 0, 0));
    EXPECT_EQ(writer.stored_plain_chunks(), 1u);
    EXPECT_EQ(hex_of(bytes_of(out)), "06 01 00 0D 00 00 00 01 80 8D 48 40 D6 20 2C C3 71 C3 2C E0");
}

TEST(RawWriter, FailedWritesAreLoggedOnceAndCounted) {
    ScratchDir dir;
    const std::string good_file = dir.file("raw_1.zstd");
    std::ofstream out("/dev/full", std::ios::binary);
    ASSERT_TRUE(out.is_open());
    TarskRawWriter writer(out);
    const ModeSMessage frame = received_at("8D4840D6202CC371C32CE0576098", 1'700'000'000'000);

    const std::string full_disk = logged_by([&] {
        for (int i = 0; i < 3; ++i) {
            writer.push(frame);
            writer.flush(false);
        }
    });
    EXPECT_EQ(writer.failed_writes(), 3u) << "a small chunk must not hide in the stream buffer";
    EXPECT_NE(full_disk.find("RawWriter - writing a chunk of 1 messages failed"), std::string::npos)
        << full_disk;
    EXPECT_EQ(full_disk.find("failed"), full_disk.rfind("failed")) << "logged once: " << full_disk;

    // The owner moves the stream to another file and clears it: writing resumes.
    const std::string resumed = logged_by([&] {
        out.close();
        out.clear();
        out.open(good_file, std::ios::binary);
        writer.push(frame);
        writer.flush(false);
    });
    EXPECT_NE(resumed.find("writing chunks again, 3 chunks were lost"), std::string::npos)
        << resumed;
    EXPECT_EQ(writer.failed_writes(), 3u);
    out.close();
    std::ifstream written(good_file, std::ios::binary);
    RawReader reader;
    RawChunk chunk;
    EXPECT_EQ(reader.read(written, chunk), RawReadStatus::Ok);
    EXPECT_EQ(chunk.frames.size(), 1u);
}

std::uint64_t thread_cpu_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000U +
           static_cast<std::uint64_t>(now.tv_nsec);
}

// One writer keeps one compression context through every chunk, reset and stream failure, and
// the time inside the compress calls is this thread's CPU time, in nanoseconds.
TEST(RawWriter, OneCompressionContextForTheWriterLifeAndItsCompressTimeCounted) {
    const std::uint64_t contexts = kivo::zstd::compression_contexts_created();
    std::ostringstream out;
    TarskRawWriter writer(out);
    EXPECT_EQ(kivo::zstd::compression_contexts_created() - contexts, 1u);

    const std::uint64_t compress_before = kivo::zstd::compress_cpu_nanoseconds();
    const std::uint64_t thread_before = thread_cpu_ns();
    for (int chunk = 0; chunk < 20; ++chunk) {
        for (std::uint32_t i = 0; i < 30; ++i) {
            writer.push(received_at("8D4840D6202CC371C32CE0576098", 1'700'000'000'000 + i));
        }
        writer.flush(chunk % 2 == 0);
        writer.push(received_at("8D4840D6202CC371C32CE0576098", 1'700'000'000'000));
        writer.reset();
    }
    logged_by([&] {  // the failure is logged; other tests look at that
        out.setstate(std::ios::badbit);
        writer.push(received_at("8D4840D6202CC371C32CE0576098", 1'700'000'000'000));
        writer.flush(true);
        out.clear();
        writer.push(received_at("8D4840D6202CC371C32CE0576098", 1'700'000'000'000));
        writer.flush(true);
    });
    const std::uint64_t compress_ns = kivo::zstd::compress_cpu_nanoseconds() - compress_before;
    const std::uint64_t thread_ns = thread_cpu_ns() - thread_before;

    EXPECT_EQ(writer.failed_writes(), 1u);
    EXPECT_EQ(kivo::zstd::compression_contexts_created() - contexts, 1u);
    // 22 level-22 compressions cost well over a microsecond each, and never more than the
    // thread spent meanwhile.
    EXPECT_GT(compress_ns, 22'000u);
    EXPECT_LE(compress_ns, thread_ns);
}

}  // namespace
}  // namespace kivo::decoder::raw_writer
