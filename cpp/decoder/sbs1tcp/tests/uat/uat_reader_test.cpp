// The UAT reader's handling of text lines and datagrams, without a network.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/uat_reader_fixture.h"

namespace {

using namespace uat_test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The order of the messages and any duplicates are kept, so comparing the result with an expected
// list checks the order of arrival as well as the addresses.
std::vector<std::uint32_t> addresses(const std::vector<UATMessage>& messages) {
    std::vector<std::uint32_t> out;
    for (const auto& m : messages) {
        out.push_back(m.address());
    }
    return out;
}

// Puts a letter just beyond the hexadecimal range among the digits. The length stays as it was, so
// the digit is the only thing wrong with the line. The line needs at least 11 characters, and the
// parameter is a copy, so the caller's string can be used again as the good line.
std::string with_bad_digit(std::string line) {
    line[10] = 'G';
    return line;
}

// Sevens are valid hexadecimal digits, so a line built from them can fail by its length but not by
// its digits. Two make a byte: 38 digits are 19 bytes, and 37 leave half a byte over.
std::string digits(std::size_t n) {
    return std::string(n, '7');
}

TEST(UATReaderLines, TableOfReceivesGivesMessagesAndParseErrors) {
    struct Row {
        std::vector<std::string> receives;
        // The counts are running totals over the row, not the number added by each receive. There
        // must be one entry for each receive, since at() throws on a missing one.
        std::vector<std::size_t> pushed_after_each;  // messages in the ring after each receive
        std::vector<std::uint32_t> addresses;
        std::size_t parse_errors;
        const char* what;
    };
    const std::string basic = basic_line(0x111111);
    const std::string long_message = long_line(0x222222);
    // The lengths follow from the payloads: 18 bytes are 36 digits, 37 characters with the sign,
    // and 34 bytes are 68 digits, 69 characters with the sign. So a basic message needs at least a
    // ';' after it to reach 38 characters, while a long one needs nothing.
    const std::vector<Row> rows = {
        // The demodulator's usual form: the message, then ';' and its own fields.
        {{basic + ";rs=2;rssi=-11.5;\n"}, {1}, {0x111111}, 0, "a basic message with a trailer"},
        // 38 characters are read, 37 are not, though they hold a whole basic message.
        {{basic + ";\n"}, {1}, {0x111111}, 0, "38 characters"},
        {{basic + "\n"}, {0}, {}, 0, "37 characters: ignored without a message"},
        {{long_message + "\n"}, {1}, {0x222222}, 0, "a long message without a trailer"},
        // A line is taken once its line feed has arrived, not before.
        {{long_message.substr(0, 20), long_message.substr(20, 30), long_message.substr(50) + ";\n"},
         {0, 0, 1},
         {0x222222},
         0,
         "one line over three receives"},
        {{basic + ";\n" + long_message.substr(0, 40), long_message.substr(40) + "\n"},
         {1, 2},
         {0x111111, 0x222222},
         0,
         "a whole line and the start of the next in one receive"},
        {{"\n\n" + long_message + "\n\n"}, {1}, {0x222222}, 0, "empty lines are skipped"},
        {{"+" + long_message.substr(1) + ";\n"}, {0}, {}, 0, "an uplink: ignored quietly"},
        // A bad line is reported and dropped; the line after it is read as usual.
        {{with_bad_digit(long_message) + ";rs=1\n" + long_message + "\n"},
         {1},
         {0x222222},
         1,
         "a bad hexadecimal digit, then a good line"},
        {{"-" + digits(37) + ";rs=1\n"}, {0}, {}, 1, "an even-length message text"},
        {{"-" + digits(10) + ";rs=1;rssi=-20.1;t=1700000000.1\n"},
         {0},
         {},
         1,
         "a long line whose message text is short"},
        // Odd lengths of whole bytes that no decoder takes are not the peer's fault.
        {{"-" + digits(38) + ";rs=1\n"}, {0}, {}, 0, "19 bytes: dropped quietly"},
        {{"-" + with_bad_digit(digits(38)) + ";rs=1\n"}, {0}, {}, 1, "19 bytes, a bad digit"},
        {{"-" + digits(864) + ";\n"}, {0}, {}, 0, "432 bytes, an uplink's length, as downlink"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReaderRig rig;
        // The buffer outlives the single receive, because the reader leaves an unfinished line in
        // it for the next call to complete. Clearing it inside the loop would break the rows that
        // split a line.
        std::string buffer;
        std::vector<UATMessage> pushed;
        for (std::size_t i = 0; i < row.receives.size(); ++i) {
            buffer += row.receives[i];
            const std::size_t counted = rig.reader.process_ascii_buffer(buffer);
            // Draining after each receive leaves the ring empty, so the count returned by the call
            // can be compared with the messages of that call alone.
            auto now_in_ring = rig.drain();
            // The connection's time-out runs from the messages counted here.
            EXPECT_EQ(counted, now_in_ring.size()) << "after receive " << i;
            pushed.insert(pushed.end(), now_in_ring.begin(), now_in_ring.end());
            EXPECT_EQ(pushed.size(), row.pushed_after_each.at(i)) << "after receive " << i;
        }
        EXPECT_EQ(addresses(pushed), row.addresses);
        EXPECT_EQ(rig.printed_containing("[reading][e]UAT data parsing error "), row.parse_errors);
        // The total equals the parse errors alone, so a line that should be ignored quietly fails
        // the row if it prints anything at all.
        EXPECT_EQ(rig.printed().size(), row.parse_errors) << rig.all_printed();
        for (const auto& m : pushed) {
            EXPECT_EQ(m.direction, UATMessage::MessageDirection::DOWNLINK);
            EXPECT_EQ(m.receive_time.tv_sec, kProgramTime.tv_sec);
            EXPECT_EQ(m.receive_time.tv_usec, kProgramTime.tv_usec);
        }
    }
}

TEST(UATReaderLines, PayloadOfALineIsKeptByteForByte) {
    ReaderRig rig;
    std::string buffer = long_line(0xABCDEF) + ";rs=3\n";
    rig.reader.process_ascii_buffer(buffer);
    const auto pushed = rig.drain();
    ASSERT_EQ(pushed.size(), 1u);
    const UATPayload expected(1, UATMessage::kLongPayloadBytes, 0xABCDEF);
    // The ranges are equal only if their lengths are too, so a truncated or padded payload also
    // fails.
    EXPECT_TRUE(std::ranges::equal(pushed[0].payload(), expected.bytes()));
    EXPECT_TRUE(buffer.empty());
}

TEST(UATReaderLines, ParseErrorsShowPrintableTextAtMostOncePerInterval) {
    ReaderRig rig;
    rig.advance(milliseconds{0});
    // The escape, delete and carriage return characters have to vanish from the report, while
    // "[31m" is printable and stays. The escape character among the digits is what makes the line
    // malformed.
    const std::string bad = "-\x1b[31m" + digits(40) + "\x7f;t=1\r";
    std::string buffer = bad + "\n";
    rig.reader.process_ascii_buffer(buffer);
    ASSERT_EQ(rig.printed().size(), 1u);
    EXPECT_EQ(rig.printed()[0], "[reading][e]UAT data parsing error -[31m" + digits(40) + ";t=1\n")
        << "control characters stripped";

    // Within the minute the lines are counted, not shown.
    rig.advance(seconds{30});
    buffer = bad + "\n" + bad + "\n";
    rig.reader.process_ascii_buffer(buffer);
    EXPECT_EQ(rig.printed().size(), 1u);

    // The clock now stands 61 seconds after the first report. The next bad line is shown again,
    // and its count of 3 is the two lines held back at 30 seconds plus this one.
    rig.advance(seconds{31});
    buffer = "-" + digits(37) + ";last\n";
    rig.reader.process_ascii_buffer(buffer);
    ASSERT_EQ(rig.printed().size(), 2u);
    EXPECT_EQ(rig.printed()[1], "[reading][e]UAT data parsing error -" + digits(37) +
                                    ";last (3 malformed lines since the last report)\n");
}

TEST(UATReaderLines, LineWithoutEndIsBoundedAndDroppedUpToItsLineFeed) {
    ReaderRig rig;
    std::string buffer;
    // Six receives bring 6144 characters without a line feed. The bound has to hold after each
    // call, and the whole endless line gives one report, not one for each receive.
    for (int i = 0; i < 6; ++i) {
        buffer += std::string(1024, 'A');
        rig.reader.process_ascii_buffer(buffer);
        EXPECT_LE(buffer.size(), UATReader::kMaxLineLength);
    }
    EXPECT_EQ(rig.printed_containing("UAT data parsing error AAAA"), 1u);

    // The rest of that line is dropped with it; the next line is read.
    buffer += std::string(100, 'A') + "\n" + long_line() + "\n";
    rig.reader.process_ascii_buffer(buffer);
    EXPECT_EQ(addresses(rig.drain()), std::vector<std::uint32_t>{0x222222});
    EXPECT_EQ(rig.printed().size(), 1u);
    EXPECT_TRUE(buffer.empty());
}

// A datagram of a header and `payload` bytes whose length field says `length_field`.
std::vector<std::uint8_t> datagram(char direction, std::size_t payload_bytes,
                                   std::uint16_t length_field, std::uint32_t address = 0x333333) {
    // The header is 16 bytes, filled with a non-zero value so that the bytes not set below don't
    // pass for zeros.
    std::vector<std::uint8_t> bytes(16, 0xEE);
    bytes[0] = static_cast<std::uint8_t>(direction);
    // The length goes low byte first and counts the payload without the header: 513 is 0x0201,
    // stored as 01 and then 02.
    bytes[2] = static_cast<std::uint8_t>(length_field & 0xFF);
    bytes[3] = static_cast<std::uint8_t>(length_field >> 8);
    const unsigned type = payload_bytes == UATMessage::kBasicPayloadBytes ? 0 : 1;
    // With fewer than 4 bytes no UATPayload is built and zeros stand in. For a payload of 0 the
    // resize leaves the bare header.
    if (payload_bytes >= 4) {
        const UATPayload payload(type, payload_bytes, address);
        bytes.insert(bytes.end(), payload.bytes().begin(), payload.bytes().end());
    } else {
        bytes.resize(16 + payload_bytes, 0);
    }
    return bytes;
}

TEST(UATReaderDatagrams, LengthAndDirectionTable) {
    struct Row {
        std::vector<std::uint8_t> bytes;
        bool taken;   // passes the length check
        bool pushed;  // reaches the ring
        const char* what;
    };
    const std::vector<Row> rows = {
        {datagram('-', 34, 34), true, true, "a long message"},
        {datagram('-', 18, 18), true, true, "a basic message"},
        {datagram('-', 34, 33), false, false, "one byte more than the length field says"},
        {datagram('-', 34, 35), false, false, "one byte less than the length field says"},
        {datagram('-', 0, 0), true, false, "a header alone: no payload to decode"},
        {std::vector<std::uint8_t>(15, 0), false, false, "15 bytes: shorter than the header"},
        {datagram('-', 20, 20), true, false, "20 bytes: no downlink length, dropped silently"},
        {datagram('+', 34, 34), true, false, "an uplink direction"},
        {datagram('-', 512, 512), true, false, "the longest datagram"},
        {datagram('-', 513, 513), false, false, "a byte beyond the longest datagram"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ReaderRig rig(UATReader::Mode::UDP);
        // Parsing judges only the lengths. A wrong direction or a length that no decoder takes
        // still gives a frame, and is dropped in process_one_raw_frame.
        const auto frame = kivo::decoder::udp_frame_t::parse(row.bytes);
        ASSERT_EQ(frame.has_value(), row.taken);
        if (frame) {
            EXPECT_EQ(frame->payload.size(), row.bytes.size() - 16);
            rig.reader.process_one_raw_frame(*frame);
        }
        const auto pushed = rig.drain();
        ASSERT_EQ(pushed.size(), row.pushed ? 1u : 0u);
        if (row.pushed) {
            EXPECT_EQ(pushed[0].address(), 0x333333u);
            // The frame is dereferenced here without a check, so a row marked as pushed must also
            // be marked as taken.
            EXPECT_TRUE(std::ranges::equal(pushed[0].payload(), frame->payload));
            EXPECT_EQ(pushed[0].receive_time.tv_sec, kProgramTime.tv_sec);
        }
        EXPECT_TRUE(rig.printed().empty()) << "datagrams are dropped without a message";
    }
}

TEST(UATReaderRing, OverwritesAreCountedAndReportedOncePerInterval) {
    // With room for two messages and no drain until the end, the third message overwrites the
    // first, and each later one overwrites the oldest left.
    ReaderRig<2> rig;
    rig.advance(milliseconds{0});
    std::string buffer;
    for (std::uint32_t a = 1; a <= 3; ++a) {
        buffer += long_line(a) + "\n";
    }
    rig.reader.process_ascii_buffer(buffer);
    ASSERT_EQ(rig.printed().size(), 1u);
    EXPECT_EQ(rig.printed()[0], "[reader][w]1 frames lost: the message ring was full\n");

    rig.advance(seconds{10});
    // Messages 4 and 5 push out 2 and 3. The last report is only 10 seconds old, so both losses
    // are counted without a line.
    buffer = long_line(4) + "\n" + long_line(5) + "\n";
    rig.reader.process_ascii_buffer(buffer);
    EXPECT_EQ(rig.printed().size(), 1u);

    // At 61 seconds message 6 pushes out 4, and the report covers the losses of 2, 3 and 4. The
    // ring's own counter isn't reset by reports, so it ends at 4.
    rig.advance(seconds{51});
    buffer = long_line(6) + "\n";
    rig.reader.process_ascii_buffer(buffer);
    ASSERT_EQ(rig.printed().size(), 2u);
    EXPECT_EQ(rig.printed()[1], "[reader][w]3 frames lost: the message ring was full\n");
    EXPECT_EQ(addresses(rig.drain()), (std::vector<std::uint32_t>{5, 6})) << "the newest kept";
    EXPECT_EQ(rig.ring.overwritten(), 4u);
}

TEST(UATReader, ModeOtherThanUdpOrTcpIsRefused) {
    cring<UATReader::RingElement, 2> ring(true);
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    timekeeping::SystemTimeKeeper clock;
    // The exception is caught by hand because its text is checked as well as its type. The text
    // must carry the number of the refused mode.
    try {
        UATReader reader(10978, static_cast<UATReader::Mode>(2), ring, clock, monitor);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Unknown mode: 2");
    }
}

}  // namespace
