// The SBS-1 byte protocol from byte fixtures: framing, escapes, the first-frame and
// between-frames rules, the payload limit, and which frames become Mode-S messages.
#include "receiver/sbs1_framing.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdecode/crc.h>

#include "support/receiver_test_support.h"

namespace {

using kivo::decoder::receiver::encode_sbs1_frame;
using kivo::decoder::receiver::sbs1_frame_to_message;
using kivo::decoder::receiver::Sbs1FrameParser;
using namespace receiver_test;

constexpr const char* kIdent = "8D4840D6202CC371C32CE0576098";

// A frame as a receiver sends it: every 0x10 of type, payload and check bytes doubled.
Bytes wire(std::uint8_t type, const Bytes& payload, std::uint8_t check_high = 0x12,
           std::uint8_t check_low = 0x34) {
    Bytes out = {0x10, 0x02};
    const auto put = [&out](std::uint8_t b) {
        out.push_back(b);
        if (b == 0x10) {
            out.push_back(0x10);
        }
    };
    put(type);
    for (std::uint8_t b : payload) {
        put(b);
    }
    out.push_back(0x10);
    out.push_back(0x03);
    put(check_high);
    put(check_low);
    return out;
}

// Four bytes the driver does not interpret, then the Mode-S frame.
Bytes mode_s_payload(std::string_view hex) {
    return concat({Bytes{0xA1, 0xA2, 0xA3, 0xA4}, bytes_from_hex(hex)});
}

struct Parsed {
    std::vector<std::string> frames;  // "type:payload" in hex
    std::vector<std::uint16_t> checks;
    bool error = false;
};

Parsed parse(const Bytes& bytes, bool resync_first = false) {
    Sbs1FrameParser parser;
    if (resync_first) {
        parser.resync();
    }
    Parsed out;
    for (std::uint8_t b : bytes) {
        const auto result = parser.take(b);
        if (result == Sbs1FrameParser::Result::framing_error) {
            out.error = true;
            break;
        }
        if (result == Sbs1FrameParser::Result::complete) {
            const std::uint8_t type = parser.type();
            out.frames.push_back(hex_of(&type, 1) + ":" +
                                 hex_of(parser.payload().data(), parser.payload().size()));
            out.checks.push_back(parser.check());
        }
    }
    return out;
}

TEST(Sbs1FramingTest, ParserTable) {
    const Bytes payload200(200, 0x55);
    const Bytes payload201(201, 0x55);
    const std::string hex200 = hex_of(payload200.data(), payload200.size());
    struct Case {
        Bytes input;
        bool resync_first;
        std::vector<std::string> frames;
        bool error;
        const char* what;
    };
    const Case cases[] = {
        // A doubled 0x10 in the payload and in the check bytes is one byte.
        {wire(0x17, {0x01, 0x10, 0x02}, 0x10, 0x10),
         false,
         {"17:011002"},
         false,
         "doubled DLE stored once"},
        // Check bytes are kept but never verified.
        {concat({wire(0x26, {0xAA}, 0xFF, 0xFF), wire(0x27, {0xBB}, 0x00, 0x00)}),
         false,
         {"26:AA", "27:BB"},
         false,
         "any check value is accepted"},
        // Before the first frame, frames of other types and noise are skipped.
        {concat({text("noise"), wire(0x05, {0x01}), wire(0x17, {0x02})}),
         false,
         {"17:02"},
         false,
         "first frame must be a Mode-S data type"},
        // A skipped frame's escaped 0x10 followed by 0x02 is data, not the start of a frame.
        {concat({wire(0x05, {0x10, 0x02, 0x17, 0x09}), wire(0x17, {0x03})}),
         false,
         {"17:03"},
         false,
         "hunting honours doubled DLEs"},
        // After the first frame the next must follow at once; garbage ends the link.
        {concat({wire(0x17, {0x01}), Bytes{0x00}, wire(0x17, {0x02})}),
         false,
         {"17:01"},
         true,
         "garbage between frames"},
        // Once framed, frames of any valid type follow.
        {concat({wire(0x17, {0x01}), wire(0x05, {0x02})}),
         false,
         {"17:01", "05:02"},
         false,
         "later frames of other types"},
        {concat({wire(0x17, {0x01}), Bytes{0x10, 0x02, 0x00}}),
         false,
         {"17:01"},
         true,
         "type 0x00 between frames"},
        {concat({wire(0x17, {0x01}), Bytes{0x10, 0x02, 0x10, 0x10}}),
         false,
         {"17:01"},
         true,
         "type 0x10 between frames"},
        {wire(0x17, payload200), false, {"17:" + hex200}, false, "200 payload bytes"},
        {wire(0x17, payload201), false, {}, true, "201 payload bytes"},
        {Bytes{0x10, 0x02, 0x17, 0x01, 0x10, 0x04}, false, {}, true, "DLE then another byte"},
        {Bytes{0x10, 0x02, 0x17, 0x01, 0x10, 0x03, 0x10, 0x05},
         false,
         {},
         true,
         "lone DLE in the check bytes"},
        // After a stall the first frame may be of any type but 0x00 and 0x10.
        {concat({text("xx"), Bytes{0x10, 0x02, 0x00}, wire(0x05, {0x07})}),
         true,
         {"05:07"},
         false,
         "resync accepts other types"},
        {wire(0x17, {}), false, {"17:"}, false, "empty payload"},
    };
    for (const auto& c : cases) {
        const Parsed got = parse(c.input, c.resync_first);
        EXPECT_EQ(got.frames, c.frames) << c.what;
        EXPECT_EQ(got.error, c.error) << c.what;
    }
    EXPECT_EQ(parse(wire(0x17, {0x01}, 0x10, 0xAB)).checks, std::vector<std::uint16_t>{0x10AB})
        << "first check byte high";
}

// What leaves the encoder parses back to the same frame.
TEST(Sbs1FramingTest, EncodedFramesParseBack) {
    const Bytes payload = {0x01, 0x10, 0x00, 0x10, 0x10, 0x03};
    const Parsed got = parse(encode_sbs1_frame(0x37, payload), true);
    EXPECT_EQ(got.frames, std::vector<std::string>{"37:011000101003"});
    EXPECT_EQ(encode_sbs1_frame(0x37, Bytes{1, 0, 0, 0, 0, 0, 0, 0}),
              (Bytes{0x10, 0x02, 0x37, 1, 0, 0, 0, 0, 0, 0, 0, 0x10, 0x03, 0x00, 0x00}));
}

// A DF4 reply to address `address`: its parity field is the parity XOR the address.
Bytes df4_reply(std::uint32_t address) {
    Bytes frame = {0x20, 0x00, 0x18, 0x38};
    const std::uint32_t parity = kivo::libdecode::mode_s_parity(frame.data(), 4) ^ address;
    frame.insert(frame.end(),
                 {static_cast<std::uint8_t>(parity >> 16), static_cast<std::uint8_t>(parity >> 8),
                  static_cast<std::uint8_t>(parity)});
    return frame;
}

TEST(Sbs1FramingTest, OnlyMode_SDataFramesThatPassTheSanitizerBecomeMessages) {
    const Bytes df4 = df4_reply(0x4840D6);
    const std::uint32_t df4_parity = kivo::libdecode::mode_s_parity(df4.data(), 4);
    // The address whose parity field ends in 0x00, so that a payload one byte short still
    // carries it in full once zero-filled.
    const std::uint32_t zero_tail_address = 0x4840'00u | (df4_parity & 0xFF);
    const Bytes df4_zero_tail = df4_reply(zero_tail_address);
    Bytes flipped = bytes_from_hex(kIdent);
    flipped[5] ^= 0x01;
    struct Case {
        std::uint8_t type;
        Bytes payload;
        bool delivered;
        std::string frame;  // the message's 14 frame bytes
        std::uint32_t address;
        const char* what;
    };
    const Case cases[] = {
        {0x17, mode_s_payload(kIdent), true, kIdent, 0x4840D6, "DF17 in a type 0x17 frame"},
        {0x26, concat({mode_s_payload(kIdent), Bytes{0xEE, 0xEE}}), true, kIdent, 0x4840D6,
         "type 0x26, bytes after the frame ignored"},
        {0x27, mode_s_payload(kIdent), true, kIdent, 0x4840D6, "type 0x27"},
        {0x05, mode_s_payload(kIdent), false, "", 0, "a type that carries no Mode-S frame"},
        {0x17, concat({Bytes{0, 0, 0, 0}, flipped}), false, "", 0, "DF17 with a bit flipped"},
        // The address of a short reply comes from its parity field, not the raw field.
        {0x17, concat({Bytes{0, 0, 0, 0}, df4}), true, hex_of(df4.data(), 7) + "00000000000000",
         0x4840D6, "DF4: address from the parity, rest of the frame zero"},
        {0x17, concat({Bytes{0, 0, 0, 0}, Bytes(df4_zero_tail.begin(), df4_zero_tail.end() - 1)}),
         true, hex_of(df4_zero_tail.data(), 7) + "00000000000000", zero_tail_address,
         "a payload shorter than the frame is zero-filled"},
        {0x17, Bytes{1, 2}, true, std::string(28, '0'), 0,
         "no frame bytes at all: an all-zero DF0 with address 0, which the reader drops"},
    };
    for (const auto& c : cases) {
        kivo::libdecode::ModeSMessage message{};
        std::fill(std::begin(message.frame), std::end(message.frame), 0xFF);
        message.signal_level = 0x77;
        EXPECT_EQ(sbs1_frame_to_message(c.type, c.payload, message), c.delivered) << c.what;
        if (!c.delivered) {
            EXPECT_EQ(message.signal_level, 0x77) << c.what << ": message left alone";
            continue;
        }
        EXPECT_EQ(hex_of(message.frame, 14), c.frame) << c.what;
        EXPECT_EQ(message.get_addr(), c.address) << c.what;
        EXPECT_EQ(message.timestamp_kind, 3) << c.what;
        EXPECT_EQ(message.signal_level, 0) << c.what;
        EXPECT_EQ(message.seconds_of_day, 0u) << c.what;
    }
}

}  // namespace
