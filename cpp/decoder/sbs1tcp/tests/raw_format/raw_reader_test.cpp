// The raw format reader and the recording printer: chunks checked, damage stops the print.

#include "sbs1tcp/raw_format/raw_reader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include <test_support/raw_chunks.h>
#include "sbs1tcp/raw_format/raw_print.h"
#include "sbs1tcp/raw_format/raw_writer.h"

namespace kivo::decoder::raw_writer {
namespace {

using libdecode::testing::bytes_from_hex;
using libdecode::testing::frame_from_hex;
using testing::hex_of;

// A plain tarsk chunk with 257 new DF11 addresses, one more than a chunk can number.
std::vector<std::uint8_t> too_many_addresses() {
    // The count field is 0x0101 = 257, low byte first. The four zero bytes after it hold the
    // payload length, filled in once the records are built.
    std::vector<std::uint8_t> chunk = {0x12, 0x01, 0x01, 0, 0, 0, 0};
    for (unsigned i = 0; i < 257; ++i) {
        // Each group of eight messages starts with a bitmap byte. 0xFF marks all eight addresses
        // as new, so every record must carry its address in full.
        if (i % 8 == 0) {
            chunk.push_back(0xFF);
        }
        // 0x80 is a zero timestamp delta with its stop bit set, then comes the DF11 byte and the
        // address 0x100000 + i. Spreading i over two bytes keeps the last address, 10 01 00,
        // distinct from the first, 10 00 00.
        const std::uint8_t record[] = {0x80, 0x5D, 0x10, static_cast<std::uint8_t>(i >> 8),
                                       static_cast<std::uint8_t>(i)};
        chunk.insert(chunk.end(), std::begin(record), std::end(record));
    }
    // The length field leaves out the header: 257 records of 5 bytes and 33 bitmap bytes make 1318
    // = 0x0526, stored as 26 05. It fits two bytes, so chunk[5] and chunk[6] stay zero.
    const auto length = static_cast<std::uint32_t>(chunk.size() - kChunkHeaderSize);
    chunk[3] = static_cast<std::uint8_t>(length);
    chunk[4] = static_cast<std::uint8_t>(length >> 8);
    return chunk;
}

TEST(RawReader, ChecksEveryChunkItReads) {
    // Most damaged cases change one detail of the valid chunk, so the status points at that check.
    // The 4 GiB case is a bare header: its length has to be refused before the payload is looked
    // for, or the result would be Truncated. In the 64-bit case nine delta bytes fill 63 bits, and
    // the 2 in the tenth byte would set bit 64.
    struct Case {
        std::vector<std::uint8_t> chunk;
        RawReadStatus status;
        const char* what;
    };
    // A stored tarsk chunk of two DF11 frames of 4840D6: "12 02 00 09 00 00 00" then
    // "01 80 5D 48 40 D6 80 5D 00".
    const Case cases[] = {
        {bytes_from_hex("12020009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::Ok, "valid"},
        {{}, RawReadStatus::EndOfInput, "nothing left"},
        {bytes_from_hex("120200090000"), RawReadStatus::Truncated, "header cut"},
        {bytes_from_hex("1202000A000000"
                        "01805D4840D6805D00"),
         RawReadStatus::Truncated, "payload shorter than its length"},
        {bytes_from_hex("32020009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::BadFlags, "reserved bit 5"},
        {bytes_from_hex("16020009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::BadFlags, "two timestamp units"},
        {bytes_from_hex("120200FFFFFFFF"), RawReadStatus::PayloadTooLong, "4 GiB payload"},
        {bytes_from_hex("12030009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::MalformedPayload, "count beyond the records"},
        {bytes_from_hex("12010009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::MalformedPayload, "bytes after the last record"},
        {bytes_from_hex("12020009000000"
                        "01805D4840D6805D01"),
         RawReadStatus::MalformedPayload, "address number not yet given"},
        {bytes_from_hex("12010004000000"
                        "00805D00"),
         RawReadStatus::MalformedPayload, "known address in a chunk without addresses"},
        {bytes_from_hex("12010006000000"
                        "0180C0ABCDEF"),
         RawReadStatus::MalformedPayload, "DF24 is not stored"},
        {bytes_from_hex("1201000F000000"
                        "017F7F7F7F7F7F7F7F7F825D4840D6"),
         RawReadStatus::MalformedPayload, "delta beyond 64 bits"},
        {bytes_from_hex("1201000F000000"
                        "017F7F7F7F7F7F7F7F7F7F7F7F7F7F"),
         RawReadStatus::MalformedPayload, "delta without its last byte"},
        {too_many_addresses(), RawReadStatus::MalformedPayload, "a 257th address"},
        {bytes_from_hex("10020009000000"
                        "01805D4840D6805D00"),
         RawReadStatus::DecompressionFailed, "plain records flagged as compressed"},
    };
    // One reader serves all cases, so a refused chunk must not spoil the reads that follow it.
    RawReader reader;
    for (const auto& c : cases) {
        RawChunk chunk;
        std::size_t consumed = 0;
        EXPECT_EQ(reader.read(c.chunk, chunk, consumed), c.status) << c.what;
        // The stream overload has to agree with the span overload on every status, including
        // EndOfInput for an empty stream against Truncated for a partial header.
        std::istringstream in(std::string(c.chunk.begin(), c.chunk.end()));
        EXPECT_EQ(reader.read(in, chunk), c.status) << c.what << ", from a stream";
    }

    RawChunk chunk;
    std::size_t consumed = 0;
    // The valid chunk is read again after all the damaged ones, this time to check its contents.
    ASSERT_EQ(reader.read(cases[0].chunk, chunk, consumed), RawReadStatus::Ok);
    // 7 header bytes plus the 9 payload bytes; a caller moves on by this amount to reach the next
    // chunk.
    EXPECT_EQ(consumed, 16u);
    ASSERT_EQ(chunk.frames.size(), 2u);
    // The second record holds only 5D and address number 0, so the reader must take 4840D6 from
    // the first record and compute the parity F8740F.
    EXPECT_EQ(hex_of(chunk.frames[1].message.frame), hex_of(frame_from_hex("5D4840D6F8740F").frame))
        << "address and parity rebuilt";
}

TEST(RawPrint, PrintsARecordingAndStopsAtDamage) {
    std::ostringstream recording;
    RecordingRawWriter writer(recording);
    libdecode::ModeSMessage first = frame_from_hex("8D4840D6202CC371C32CE0576098");
    first.seconds_of_day = 3600;
    first.nanoseconds = 500'000'000;
    // A DF4 reply has no plain address field, so the address is passed in separately.
    libdecode::ModeSMessage second = frame_from_hex("20001718024EBD", 0, 0x4840D6);
    second.seconds_of_day = 3600;
    second.nanoseconds = 650'000'000;
    writer.push(first);
    // Flushing after each frame puts the two frames into separate chunks, which lets the cut below
    // damage one and leave the other whole.
    writer.flush(true);
    writer.push(second);
    writer.flush(true);
    const std::string whole = recording.str();

    std::istringstream in(whole);
    std::ostringstream out;
    std::ostringstream errors;
    // The recording is read from the stream; the name serves to label error messages.
    EXPECT_EQ(print_recording("raw_1.zstd", in, out, errors), 0);
    EXPECT_EQ(out.str(),
              "3600.500 8D4840D6202CC371C32CE0576098\n"
              "3600.650 20001718024EBD\n");
    // The same error stream is used for the cut recording below, so it must still be empty here.
    EXPECT_EQ(errors.str(), "");

    // A recording cut inside its second chunk, as a full disk or a crash leaves it.
    const auto bytes = testing::bytes_of(recording);
    // The second chunk starts after the first one's header and its payload as stored, so the
    // length comes from the header and not from the decompressed size.
    const std::size_t first_chunk =
        kChunkHeaderSize + parse_chunk_header(std::span(bytes).first<kChunkHeaderSize>()).length;
    // Losing one byte leaves the second header intact but its payload one byte short of the stated
    // length.
    std::istringstream cut(whole.substr(0, whole.size() - 1));
    std::ostringstream cut_out;
    EXPECT_EQ(print_recording("raw_1.zstd", cut, cut_out, errors), 1);
    // Frames of the chunks before the damage are still printed, and the damaged chunk adds no
    // line. The message counts chunks from 0, so the second is chunk 1.
    EXPECT_EQ(cut_out.str(), "3600.500 8D4840D6202CC371C32CE0576098\n");
    EXPECT_EQ(errors.str(),
              "raw_1.zstd: chunk 1 at byte " + std::to_string(first_chunk) + ": truncated chunk\n");
}

// The command's arguments: a help request is no file name.
TEST(RawPrint, CommandLine) {
    // The same text goes to the output with status 0 when help is asked for, and to the errors
    // with status 2 when no recording is named.
    const std::string usage =
        "usage: kivofeed-raw-print RECORDING...\n"
        "Prints each frame of the recordings: timestamp in seconds, frame in hex.\n";
    // Help wins even after a file name: the third case expects no complaint about the missing
    // file, which on its own gives status 1.
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string out;
        std::string errors;
    } const cases[] = {
        {{"--help"}, 0, usage, ""},
        {{"-h"}, 0, usage, ""},
        {{"/nonexistent/raw_1.zstd", "--help"}, 0, usage, ""},
        {{}, 2, "", usage},
        {{"/nonexistent/raw_1.zstd"}, 1, "", "/nonexistent/raw_1.zstd: cannot open\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts = {"kivofeed-raw-print"};
        texts.insert(texts.end(), c.arguments.begin(), c.arguments.end());
        // The pointers are taken only once texts is complete, because a growing vector may move
        // its strings and leave earlier pointers dangling.
        std::vector<char*> argv;
        for (auto& text : texts) {
            argv.push_back(text.data());
        }
        std::ostringstream out;
        std::ostringstream errors;
        // With no arguments, texts.back() is the program name, so the label is valid for that case
        // too.
        EXPECT_EQ(run_raw_print(argv, out, errors), c.status) << texts.back();
        EXPECT_EQ(out.str(), c.out) << texts.back();
        EXPECT_EQ(errors.str(), c.errors) << texts.back();
    }
}

}  // namespace
}  // namespace kivo::decoder::raw_writer
