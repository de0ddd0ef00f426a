// What the driver makes of each completed frame: receiver timestamps, Radarcape records, the
// raw server's feed and the configuration bytes it sends.
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/receiver/mlat_poisoner.h>
#include <sbs1tcp/receiver/receiver_timestamp.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::BeastBase;
using kivo::decoder::Counter12MHz;
using kivo::decoder::MlatPoisoner;
using kivo::decoder::ReceiverTime;
using kivo::decoder::TransportKind;
using namespace receiver_test;
using namespace std::chrono_literals;
namespace kind = kivo::decoder::timestamp_kind;

// The 14 bytes of a long Mode S frame in hex. The AVR lines below spell out the same digits, and
// one raw-feed case changes the last digit to make the parity fail.
constexpr const char* kIdent = "8D4840D6202CC371C32CE0576098";
// 1,700,000,000 s since the epoch is 22:13:20 UTC, second 80000 of its day.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::uint32_t kNowOfDay = 80000;

// Freezes the system clock a quarter of a second past kNow. That fraction tells the clocks apart:
// a stamp taken from local time carries 250,000,000 ns, while a counter anchored on the whole
// second starts at 0 ns.
BeastBase::Dependencies fixed_clock() {
    BeastBase::Dependencies dependencies;
    dependencies.system_now = [] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(kNow) + 250ms);
    };
    return dependencies;
}

// A driver reading the chunks as a source of the given kind; `written` collects what it sends.
struct Rig {
    // The letters are set and the raw callback is installed before connect and configure, so
    // configure already sees the letters and no raw frame can be missed. The callback captures
    // `this`, so a Rig must stay where it was built: a copied or moved one would leave the
    // callback pointing at the old object.
    explicit Rig(std::deque<Bytes> chunks,
                 BeastBase::InputFormat format = BeastBase::InputFormat::beast,
                 TransportKind kind = TransportKind::tcp, const char* letters = "",
                 const char* init = "")
        : driver(init, fixed_clock()), written(std::make_shared<Bytes>()) {
        driver.setConfigString(letters);
        driver.set_raw_callback([this](const void* data, unsigned length) {
            const auto* bytes = static_cast<const std::uint8_t*>(data);
            raw.emplace_back(bytes, bytes + length);
        });
        // EXPECT rather than ASSERT, because a fatal GoogleTest assertion returns from the
        // function and so cannot be used in a constructor. A failed connect is reported, but the
        // test goes on.
        EXPECT_EQ(driver.connect(
                      std::make_unique<MemoryTransport>(std::move(chunks), kind, written), format),
                  0);
        EXPECT_EQ(driver.configure(), 0);
    }
    BeastBase driver;
    // Shared with the transport that the driver owns, so the tests can look at the bytes sent
    // without reaching into the driver.
    std::shared_ptr<Bytes> written;
    std::vector<Bytes> raw;
};

// All rows run through one counter, so each depends on the anchor left by the rows before it.
// Reordering or removing a row changes what the later ones should expect.
TEST(ReceiverTimestampTest, TwelveMegahertzCounterAnchorsOnTheSystemClock) {
    struct Step {
        std::uint64_t counter;
        // Used only when the row makes the counter anchor. The other rows pass a value that would
        // show up in the result if it were wrongly consulted, such as kNow + 7 in the second.
        std::int64_t system_seconds;
        ReceiverTime expected;
        const char* what;
    };
    // At 12 MHz a tick lasts 1000/12 ns. So 30,000,000 ticks are 2.5 s, and 11,999,999 ticks are
    // 999,999,916.67 ns, which rounds to 999,999,917 without spilling into the next second. The
    // 6400 s row takes second 80000 to 86400, which wraps to 0; its product, 76.8 billion, needs
    // the 64-bit literal.
    const Step steps[] = {
        {1000, kNow, {kNowOfDay, 0, kind::kBeastCounter}, "the first frame anchors"},
        {1000 + 1, kNow + 7, {kNowOfDay, 83, kind::kBeastCounter}, "one tick: 83.3 ns rounds down"},
        {1000 + 2, kNow, {kNowOfDay, 167, kind::kBeastCounter}, "two ticks: 166.7 ns rounds up"},
        {1000 + 12'000'000 * 2 + 6'000'000,
         kNow,
         {kNowOfDay + 2, 500'000'000, kind::kBeastCounter},
         "2.5 s later, whatever the system clock says"},
        {1000 + 12'000'000ull * 6400,
         kNow,
         {(kNowOfDay + 6400) % 86400, 0, kind::kBeastCounter},
         "past midnight the second of day wraps"},
        {999, kNow + 100, {kNowOfDay + 100, 0, kind::kBeastCounter}, "going back re-anchors"},
        {999 + 11'999'999,
         kNow,
         {kNowOfDay + 100, 999'999'917, kind::kBeastCounter},
         "the last tick of a second stays below a second"},
    };
    Counter12MHz counter;
    for (const auto& s : steps) {
        // An anchor is due before the first conversion and again when the counter falls below an
        // earlier value, as with 999 here. It has to be set before convert, which measures from
        // it.
        if (counter.needs_anchor(s.counter)) {
            counter.anchor(s.counter, s.system_seconds);
        }
        EXPECT_EQ(counter.convert(s.counter, kind::kBeastCounter), s.expected) << s.what;
    }
}

TEST(ReceiverTimestampTest, RadarcapeGpsStamps) {
    // The top 18 bits hold the second of the day and the low 30 bits the nanoseconds: 0x0384 is
    // 900, which with the next two zero bits gives 3600, and 0x1DCD6500 is 500,000,000.
    const std::uint8_t half_past_one[] = {0x03, 0x84, 0x1D, 0xCD, 0x65, 0x00};
    EXPECT_EQ(kivo::decoder::gps_receiver_time(half_past_one, true),
              (ReceiverTime{3600, 500'000'000, kind::kGpsNanoseconds}));
    EXPECT_EQ(kivo::decoder::gps_receiver_time(half_past_one, false),
              (ReceiverTime{3599, 500'000'000, kind::kGpsNanoseconds}))
        << "without flag bit 7 a second is taken off";
    // Eighteen one bits make second 262,143, far beyond the 86,399 that ends a day, so no time is
    // returned.
    const std::uint8_t beyond_a_day[] = {0xFF, 0xFF, 0xC0, 0, 0, 0};
    EXPECT_FALSE(kivo::decoder::gps_receiver_time(beyond_a_day, true));
    const std::uint8_t start_of_day[] = {0, 0, 0, 0, 0, 5};
    EXPECT_FALSE(kivo::decoder::gps_receiver_time(start_of_day, false))
        << "a second taken off the day's first second lies before the day";
}

// Which clock stamps a frame, by source, format and settings.
TEST(ReceiverTimestampTest, FramesAreStampedByTheirSourceClock) {
    // One input for the first four cases: its six timestamp bytes read as 3600.5 s when taken as a
    // GPS stamp, but serve only as the starting count when taken as the 12 MHz counter. The
    // letters and the force flag alone decide the result.
    const Bytes beast = beast_frame('3', 0x03841DCD6500, 0x80, bytes_from_hex(kIdent));
    struct Case {
        Bytes input;
        BeastBase::InputFormat format;
        TransportKind transport;
        const char* letters;
        bool force_local;
        ReceiverTime expected;
        const char* what;
    };
    const auto avr = BeastBase::InputFormat::avr_plain;
    const auto binary = BeastBase::InputFormat::beast;
    const Case cases[] = {
        {beast,
         binary,
         TransportKind::tcp,
         "",
         false,
         {3600, 500'000'000, kind::kGpsNanoseconds},
         "Beast without 'g': a Radarcape GPS stamp, nothing subtracted before a status frame"},
        {beast,
         binary,
         TransportKind::tcp,
         "g",
         false,
         {kNowOfDay, 0, kind::kBeastCounter},
         "with 'g' the 12 MHz counter"},
        {beast,
         binary,
         TransportKind::tcp,
         "g",
         true,
         {kNowOfDay, 0, kind::kBeastCounter},
         "the counter wins over local time"},
        {beast,
         binary,
         TransportKind::tcp,
         "G",
         true,
         {kNowOfDay, 250'000'000, kind::kLocalSystem},
         "without the counter, force-local-time gives local time"},
        {beast_frame('3', 0xFFFFFFFFFFFF, 1, bytes_from_hex(kIdent)),
         binary,
         TransportKind::tcp,
         "",
         false,
         {kNowOfDay, 250'000'000, kind::kLocalSystem},
         "a GPS stamp beyond a day: local time"},
        {text("*8D4840D6202CC371C32CE0576098;"),
         avr,
         TransportKind::tcp,
         "",
         false,
         {kNowOfDay, 250'000'000, kind::kLocalSystem},
         "an AVR line without timestamp"},
        {text("@0000000000008D4840D6202CC371C32CE0576098;"),
         avr,
         TransportKind::child_process,
         "",
         false,
         {kNowOfDay, 0, kind::kBeastCounterFromChild},
         "'@' from a child process"},
        {text("@0000000000008D4840D6202CC371C32CE0576098;"),
         avr,
         TransportKind::tcp,
         "",
         true,
         {kNowOfDay, 250'000'000, kind::kLocalSystem},
         "'@' with force-local-time"},
        {text("@00000000000C8D4840D6202CC371C32CE0576098;*8D4840D6202CC371C32CE0576098;"),
         avr,
         TransportKind::tcp,
         "",
         false,
         {kNowOfDay, 250'000'000, kind::kLocalSystem},
         "a '*' line after an '@' line: never the previous line's counter"},
    };
    for (const auto& c : cases) {
        Rig rig({c.input}, c.format, c.transport, c.letters);
        // Set after the Rig has connected but before the first read, so it holds for every frame
        // of the case.
        rig.driver.set_force_local_time(c.force_local);
        const auto frames = read_all(rig.driver);
        ASSERT_FALSE(frames.empty()) << c.what;
        // The last frame is the one judged. This matters in the final case, where the '@' line
        // comes first and the '*' line after it must not inherit its counter.
        const auto& m = frames.back().message;
        EXPECT_EQ((ReceiverTime{m.seconds_of_day, m.nanoseconds, m.timestamp_kind}), c.expected)
            << c.what;
    }
}

TEST(RadarcapeRecordTest, StatusFlagsAndTheSecondTheyAddBack) {
    struct Case {
        std::uint8_t flags;
        std::uint8_t status;
        unsigned bit7, bit0, bits12, bit3;
        int status_byte;
        const char* what;
    };
    // Bits 1 and 2 are read together: neither gives 0, bit 1 alone gives 1, both give 2. With
    // flags 0 the words take the values 2, 3 and 2, and the status reads 127 rather than the 0x55
    // (85) in the frame. Otherwise the status is a signed byte, so 0xFE becomes -2.
    const Case cases[] = {
        {0x00, 0x55, 0, 2, 3, 2, 127, "flags 0: every word unknown, the status byte kept"},
        {0x01, 0x05, 0, 1, 0, 0, 5, "fix only"},
        {0x83, 0xFE, 0x80, 1, 1, 0, -2, "bit 1 without bit 2; bit 7 set; a signed status"},
        {0x0E, 0x00, 0, 0, 2, 1, 0, "bits 1, 2 and 3"},
    };
    for (const auto& c : cases) {
        Bytes payload(14);
        payload[2] = c.flags;
        payload[3] = c.status;
        // The status frame goes first because its bit 7 decides how the stamp of the frame behind
        // it is read. Both carry the same 3600.5 s stamp, so both must come out on the same
        // second.
        const Bytes input =
            concat({beast_frame('4', 0x03841DCD6500, 0, payload),
                    beast_frame('3', 0x03841DCD6500, 0x80, bytes_from_hex(kIdent))});
        Rig rig({input});
        std::vector<std::int64_t> seconds;
        rig.driver.set_status_callback(
            [&](std::int64_t s, const kivo::decoder::radarcape_status_info_t&) {
                seconds.push_back(s);
            });
        const auto frames = read_all(rig.driver);
        const auto& status = rig.driver.status_info();
        EXPECT_EQ(status.flags_bit7, c.bit7) << c.what;
        EXPECT_EQ(status.flags_bit0, c.bit0) << c.what;
        EXPECT_EQ(status.flags_bits12, c.bits12) << c.what;
        EXPECT_EQ(status.flags_bit3, c.bit3) << c.what;
        EXPECT_EQ(status.status, c.status_byte) << c.what;
        // With flags 0x83 bit 7 is set and second 3600 stands; the other rows lack it, so one
        // second is taken off and 3599 is expected, in the callback and in the message alike.
        const std::int64_t expected_second = c.bit7 != 0 ? 3600 : 3599;
        ASSERT_EQ(seconds.size(), 1u) << c.what;
        EXPECT_EQ(seconds[0], expected_second) << c.what;
        ASSERT_EQ(frames.size(), 1u) << c.what;
        EXPECT_EQ(frames[0].message.seconds_of_day, expected_second) << c.what;
        // Byte 0 of a raw frame is the escape and byte 1 its type, so '3' shows that the one frame
        // forwarded is the Mode S frame, not the '4' status record.
        EXPECT_TRUE(rig.raw.size() == 1 && rig.raw[0][1] == '3') << c.what << ": no raw status";
    }
}

TEST(RadarcapeRecordTest, GpsRecordCarriesLittleEndianFloatsFromBodyByteFour) {
    // All three values are exact in binary floating point, so the comparisons below can demand
    // equality instead of a tolerance.
    const float values[] = {51.5f, -0.125f, 1234.5f};
    Bytes body(21);
    std::memcpy(body.data() + 4, values, sizeof values);  // the build machine is little-endian
    Rig rig({beast_body_frame('5', body)});
    std::vector<kivo::decoder::beast_gps_info_t> records;
    rig.driver.set_gps_callback([&](const auto& gps) { records.push_back(gps); });
    read_all(rig.driver);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].latitude(), 51.5f);
    EXPECT_EQ(records[0].longitude(), -0.125f);
    EXPECT_EQ(records[0].altitude_feet(), 1234.5f);
    // The body ends at index 20, so index 23 was never received and must not hold leftover data.
    EXPECT_EQ(records[0].bytes[23], 0) << "bytes beyond the frame are 0";
    EXPECT_TRUE(rig.raw.empty()) << "GPS records never reach raw clients";
}

TEST(RawFeedTest, RawClientsGetEveryFrameInAFormTheyCanSplit) {
    // Every timestamp byte and the signal are 0x1A, so each is doubled on the wire. The raw feed
    // has to keep the doubling, or a client would take a lone 0x1A for the start of a frame.
    const Bytes escaped = beast_mode_s(0x1A1A1A1A1A1A, 0x1A, "5D4840D6F8740F");
    const Bytes bad_parity = beast_mode_s(7, 8, "8D4840D6202CC371C32CE0576099");
    const Bytes mode_ac = beast_frame('1', 7, 8, {0x12, 0x34});
    struct Case {
        Bytes input;
        BeastBase::InputFormat format;
        TransportKind transport;
        std::vector<Bytes> raw;
        const char* what;
    };
    // In the last case '#' is followed by 12 timestamp digits, then 7F, then 7 data bytes. The
    // line passed on starts with '@', keeps the timestamp and the data and leaves out the 7F. A
    // frame starting with 8D should have 14 bytes, so it is dropped as a message yet still reaches
    // raw clients.
    const Case cases[] = {
        {concat({escaped, bad_parity, mode_ac}),
         BeastBase::InputFormat::beast,
         TransportKind::tcp,
         {escaped, bad_parity, mode_ac},
         "Beast frames exactly as received: doubled escapes, a failed parity, Mode A/C"},
        {text("@0123456789AB8D4840D6202CC371C32CE0576098;\n*5d4840d6f8740f;"),
         BeastBase::InputFormat::avr_plain,
         TransportKind::child_process,
         {text("@0123456789AB8D4840D6202CC371C32CE0576098;\n"), text("*5D4840D6F8740F;\n")},
         "a child's lines, rebuilt in upper case"},
        {text("#0123456789AB7F8D4840D6202CC3;"),
         BeastBase::InputFormat::avr_plain,
         TransportKind::tcp,
         {text("@0123456789AB8D4840D6202CC3;\n")},
         "AVR over TCP: lines too, with the bytes received, also of a dropped frame"},
    };
    for (const auto& c : cases) {
        Rig rig({c.input}, c.format, c.transport);
        read_all(rig.driver);
        // Compares the number of raw frames, their order and their bytes at once. The messages
        // returned by read_all are ignored, since a frame may be forwarded without being decoded.
        EXPECT_EQ(rig.raw, c.raw) << c.what;
    }
}

TEST(RawFeedTest, PoisonerClearsFineTimestampBytesAndKeepsTheLength) {
    struct Case {
        Bytes frame;
        Bytes expected_without_signal;  // the signal byte is checked apart
        std::size_t signal_at;
        const char* what;
    };
    // Without escapes the timestamp fills indexes 2 to 7 and the signal sits at 8. In the second
    // frame three timestamp bytes are doubled, which moves byte 4 to index 8 and the signal to
    // index 11.
    const Bytes plain = beast_mode_s(0x010203040506, 0x77, "5D4840D6F8740F");
    const Bytes escapes = beast_mode_s(0x1A02031A051A, 0x1A, "5D4840D6F8740F");
    Bytes plain_poisoned = plain;
    plain_poisoned[5] = plain_poisoned[6] = plain_poisoned[7] = 0;
    Bytes escapes_poisoned = escapes;
    escapes_poisoned[8] = 0;  // byte 4 of the timestamp; bytes 0, 3 and 5 are escapes
    const Case cases[] = {
        {plain, plain_poisoned, 8, "timestamp bytes 3-5 cleared, the signal replaced"},
        {escapes, escapes_poisoned, 11, "escaped bytes and an escaped signal are left alone"},
    };
    for (const auto& c : cases) {
        Bytes frame = c.frame;
        // Poisoning works in place on a buffer of fixed size, so it can neither add an escape nor
        // collapse a doubled one. That is why escaped bytes stay as they are.
        MlatPoisoner(42).poison_raw_stream(frame.data(), frame.size());
        ASSERT_EQ(frame.size(), c.frame.size()) << c.what;
        Bytes masked = frame;
        // The replacement signal is a random draw, so it is overwritten with the expected byte
        // before the rest is compared.
        masked[c.signal_at] = c.expected_without_signal[c.signal_at];
        EXPECT_EQ(masked, c.expected_without_signal) << c.what;
        if (c.frame[c.signal_at] == 0x1A) {
            EXPECT_EQ(frame[c.signal_at], 0x1A) << c.what;
        }
    }
    // A drawn signal of 0x1A would need an escape; it becomes 0xE5.
    bool seen = false;
    // Looks for a seed whose first draw has 0x1A as its low byte, about one in 256. The probe has
    // to draw exactly as the poisoner does; if the generator, the range or the order of draws
    // changes there, it must change here too.
    for (std::uint32_t seed = 0; seed < 5000 && !seen; ++seed) {
        std::mt19937 probe(seed);
        if ((std::uniform_int_distribution<int>(0, 65535)(probe) & 0xFF) != 0x1A) {
            continue;
        }
        Bytes frame = plain;
        MlatPoisoner(seed).poison_raw_stream(frame.data(), frame.size());
        EXPECT_EQ(frame[8], 0xE5);
        seen = true;
    }
    // Without this the test would pass without checking anything if no seed produced the draw.
    EXPECT_TRUE(seen);
}

TEST(RawFeedTest, PoisonedDriverFeedKeepsFrameLengths) {
    const Bytes input = beast_mode_s(0x010203040506, 0x77, kIdent);
    Rig rig({input});
    // Switched on before the first read, so the only frame goes through the poisoner on its way to
    // the raw callback. Indexes 5 to 7 are the last three timestamp bytes, as this input holds no
    // escapes in front of them.
    rig.driver.toggle_poison(true);
    read_all(rig.driver);
    ASSERT_EQ(rig.raw.size(), 1u);
    EXPECT_EQ(rig.raw[0].size(), input.size());
    EXPECT_EQ(Bytes(rig.raw[0].begin() + 5, rig.raw[0].begin() + 8), (Bytes{0, 0, 0}));
}

TEST(ConfigureTest, SendsTheResetOptionThenEachLetterThenTheInitString) {
    struct Case {
        BeastBase::InputFormat format;
        TransportKind transport;
        const char* letters;
        const char* init;
        Bytes sent;
        const char* what;
    };
    // Each option goes out as three bytes: the escape, '1' and the letter. The 'j' comes first and
    // is sent even to a file, while the plain AVR source gets neither it nor the letters, although
    // letters are set.
    const Case cases[] = {
        {BeastBase::InputFormat::beast,
         TransportKind::tcp,
         "CEg",
         "",
         {0x1A, '1', 'j', 0x1A, '1', 'C', 0x1A, '1', 'E', 0x1A, '1', 'g'},
         "a Beast receiver"},
        {BeastBase::InputFormat::beast,
         TransportKind::file,
         "CEg",
         "",
         {0x1A, '1', 'j'},
         "a file: no letters sent"},
        {BeastBase::InputFormat::avr_plain, TransportKind::serial, "CEg", "#43-02-\r",
         text("#43-02-\r"), "a plain AVR receiver (microADSB) gets only its init string"},
    };
    for (const auto& c : cases) {
        // No input chunks are needed: the constructor already runs configure, so everything sent
        // is in `written` before a single read.
        Rig rig({}, c.format, c.transport, c.letters, c.init);
        EXPECT_EQ(*rig.written, c.sent) << c.what;
    }
}

}  // namespace
