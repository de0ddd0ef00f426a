// The Beast binary and AVR text parsers, fed through the driver from byte fixtures.
#include <sbs1tcp/receiver/beast_base.h>

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/receiver/receiver_policy.h>

#include "support/clock_test_fakes.h"
#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::BeastBase;
using kivo::decoder::TransportKind;
using namespace receiver_test;
using ::testing::ElementsAreArray;

// Byte sequences go through a memory transport into a BeastBase driver, and the frames it hands
// out are compared as hex text, together with its counters for resyncs and wrong lengths. Two
// table tests, one for Beast binary and one for AVR text, share run_cases. The last test makes its
// drivers through the receiver table instead and checks that they read the clock passed to them.
constexpr const char* kIdent = "8D4840D6202CC371C32CE0576098";
// The top five bits of the first byte give the format: 0x5D >> 3 is 11, a short format of 7 bytes,
// and 0x8D >> 3 is 17, a long one of 14.
constexpr const char* kAllCall = "5D4840D6F8740F";
constexpr const char* kPosition = "8D40621D58C382D690C8AC2863A7";

struct ParserCase {
    // Where the chunks are cut is part of the case: a parser must keep an unfinished frame from
    // one read to the next.
    std::deque<Bytes> chunks;  // one read each
    std::vector<std::string> frames;
    std::uint64_t resyncs;
    std::uint64_t wrong_length;
    const char* what;
};

// Makes a new driver for each row, so counters start at zero and a half-read frame cannot leak
// into the next row. A failed connect leaves this function and skips the remaining rows.
void run_cases(const std::vector<ParserCase>& cases, BeastBase::InputFormat format) {
    for (const auto& c : cases) {
        BeastBase driver("");
        ASSERT_EQ(
            driver.connect(std::make_unique<MemoryTransport>(c.chunks, TransportKind::tcp, nullptr),
                           format),
            0);
        std::vector<std::string> got;
        // Reads to the end first; the counters below are complete only then.
        for (const auto& frame : read_all(driver)) {
            got.push_back(frame.hex);
        }
        EXPECT_THAT(got, ElementsAreArray(c.frames)) << c.what;
        EXPECT_EQ(driver.get_number_of_resyncs(), c.resyncs) << c.what;
        EXPECT_EQ(driver.get_number_of_wrong_length_frames(), c.wrong_length) << c.what;
    }
}

TEST(BeastParserTest, SplitsEscapedFramesAndCountsResyncs) {
    const Bytes ident = beast_mode_s(0x123456, 0x90, kIdent);
    // The six timestamp bytes and the signal byte are all 0x1A, the escape byte itself, so the
    // stream carries each of them twice.
    const Bytes all_call = beast_mode_s(0x1A1A1A1A1A1A, 0x1A, kAllCall);
    Bytes broken = beast_mode_s(0x10, 0x20, kPosition);
    // Byte 0 is the escape, 1 the type, 2 to 7 the timestamp and 8 the signal, so 10 and 11 lie
    // inside the message. The frame has 23 bytes; once the bad pair is read, 23 - 12 = 11 are
    // left, which is the resync count expected below.
    broken[10] = 0x1A;  // a lone escape in the middle of the frame...
    broken[11] = 0x1B;  // ...followed by no frame type
    Bytes cut = beast_mode_s(0x10, 0x20, kPosition);
    cut.resize(12);
    cut.back() = 0x1A;  // the frame breaks off: the next frame begins right after the escape
    const Bytes next = beast_mode_s(0x99, 0x30, kIdent);
    // The first byte of the next frame is left out because the last byte of the cut one, also
    // 0x1A, takes its place. No byte is lost, hence no resync.
    const Bytes cut_then_next = concat({cut, Bytes(next.begin() + 1, next.end())});

    // Resyncs count skipped bytes, not events: three bytes of junk give 3. Records of types 1, 4
    // and 5 are consumed as whole records, so they add nothing to either counter. The split after
    // three bytes of the all-call falls between the first timestamp byte and its double.
    run_cases(
        {
            {{ident}, {kIdent}, 0, 0, "one long frame"},
            {{all_call}, {kAllCall}, 0, 0, "timestamp and signal all 0x1A: every one doubled"},
            {{concat({text("\x01\x02\x03"), ident})}, {kIdent}, 3, 0, "bytes before a frame"},
            {{concat({text("\x1Ax"), ident})}, {kIdent}, 0, 0, "an unknown type is no resync"},
            {{concat({broken, ident})},
             {kIdent},
             11,
             0,
             "a broken escape drops its frame; its rest is junk"},
            {{cut_then_next}, {kIdent}, 0, 0, "a frame started inside a cut-off one is kept"},
            {{Bytes(ident.begin(), ident.begin() + 5), Bytes(ident.begin() + 5, ident.end())},
             {kIdent},
             0,
             0,
             "a frame split across two reads"},
            {{Bytes(all_call.begin(), all_call.begin() + 3),
              Bytes(all_call.begin() + 3, all_call.end())},
             {kAllCall},
             0,
             0,
             "split between an escape and its double"},
            {{concat({beast_frame('1', 5, 6, {0x12, 0x34}), beast_frame('4', 5, 6, Bytes(14)),
                      beast_frame('5', 5, 6, Bytes(14)), ident})},
             {kIdent},
             0,
             0,
             "Mode A/C, status and GPS records give no Mode-S frame"},
            {{concat({beast_frame('2', 1, 2, bytes_from_hex("8D4840D6202CC3")), ident})},
             {kIdent},
             0,
             1,
             "a short frame of a long format is dropped and counted"},
            {{concat(
                 {beast_frame('3', 1, 2, bytes_from_hex("5D4840D6F8740F00000000000000")), ident})},
             {kIdent},
             0,
             1,
             "a long frame of a short format too"},
        },
        BeastBase::InputFormat::beast);
}

// "*" is followed by the message alone, "@" by 12 timestamp digits first, "#" by 12 timestamp
// digits and 2 for the signal. Resyncs stay 0 in all rows, even with noise before a line. Only a
// well-formed line whose length does not fit its format is counted; overlong lines and bad digits
// are dropped without a count. "G" and ":" come right after "F" and "9" in ASCII, so they catch a
// range check that is off by one.
TEST(AvrParserTest, ReadsTheThreeLineFormsAndDropsMalformedLines) {
    run_cases(
        {
            {{text("*8D4840D6202CC371C32CE0576098;\n")}, {kIdent}, 0, 0, "a plain line"},
            {{text("@0123456789AB8D4840D6202CC371C32CE0576098;\n")},
             {kIdent},
             0,
             0,
             "with a timestamp"},
            {{text("#0123456789AB7F5D4840D6F8740F;\n")}, {kAllCall}, 0, 0, "timestamp and signal"},
            {{text("*5D4840D6F8740F\r*8D4840D6202CC371C32CE0576098\n")},
             {kAllCall, kIdent},
             0,
             0,
             "CR and LF end lines too"},
            {{text("*8d4840d6202cc371c32ce0576098;")}, {kIdent}, 0, 0, "lower-case digits"},
            {{text("noise;*8D4840D6202CC371C32CE0576098;")}, {kIdent}, 0, 0, "text before a line"},
            {{text("*8D4840D6202CC371C32CE057609800;*5D4840D6F8740F;")},
             {kAllCall},
             0,
             0,
             "a line longer than a frame is dropped"},
            {{text("*8D4840G6202CC371C32CE0576098;*5D4840D6F8740F;")},
             {kAllCall},
             0,
             0,
             "a letter that is no hex digit drops the line"},
            {{text("*8D4840D6:02CC371C32CE0576098;*5D4840D6F8740F;")},
             {kAllCall},
             0,
             0,
             "so does a punctuation character between the digits"},
            {{text("*8D4840D6202CC3;*5D4840D6F8740F;")},
             {kAllCall},
             0,
             1,
             "a long format in a short line is dropped and counted"},
            {{text("*8D4840D6202C"), text("C371C32CE0576098;")},
             {kIdent},
             0,
             0,
             "a line split across two reads"},
        },
        BeastBase::InputFormat::avr_plain);
}

// The drivers the reader's table makes schedule their reports on the clock the reader hands
// them, so a test clock reaches them too.
TEST(BeastParserTest, DriversOfTheReceiverTableReadTheClockTheyAreMadeWith) {
    int reads = 0;
    TestClock clock;
    // Time stands still; the test only needs to know that the clock was asked.
    clock.steady_source = [&reads] {
        ++reads;
        return TestClock::Steady::time_point{};
    };
    // Declared outside the loop, like the clock, so both outlive the drivers made with them.
    kivo::libcommon::StopSignal stop;
    // A DF17 header in a short frame: dropped for its length, and the drop's report scheduled.
    const Bytes too_short = beast_frame('2', 1, 0x20, bytes_from_hex("8D4840D6202CC3"));
    for (const auto type :
         {kivo::decoder::ReceiverType::BeastAvr, kivo::decoder::ReceiverType::Radarcape,
          kivo::decoder::ReceiverType::MicroAdsb}) {
        SCOPED_TRACE(static_cast<int>(type));
        // Cleared for each type, or reads by an earlier driver would hide a later one that ignores
        // the clock.
        reads = 0;
        const auto made = kivo::decoder::receiver_policy(type)->make(stop, clock);
        // Throws if the table makes something other than a BeastBase, which fails the test. The
        // reference is valid only as long as `made`.
        auto& driver = dynamic_cast<BeastBase&>(*made);
        ASSERT_EQ(driver.connect(std::make_unique<MemoryTransport>(std::deque<Bytes>{too_short},
                                                                   TransportKind::tcp, nullptr),
                                 BeastBase::InputFormat::beast),
                  0);
        // Keeps the driver's output out of the test log; the captured text is thrown away. The
        // capture must be ended before the next round, since only one may be active at a time.
        testing::internal::CaptureStdout();
        read_all(driver);
        testing::internal::GetCapturedStdout();
        // Shows that the frame got as far as the length check, where the report is scheduled.
        EXPECT_EQ(driver.get_number_of_wrong_length_frames(), 1u);
        EXPECT_GT(reads, 0);
    }
}

}  // namespace
