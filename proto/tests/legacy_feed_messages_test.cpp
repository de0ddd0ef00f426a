// The legacy feed's messages on the wire: the service decodes these bytes, so a field number,
// type or label copied wrongly into the schema shows up here as a changed byte.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <kivo/proto/buffered_messages.pb.h>
#include <kivo/proto/control_command.pb.h>
#include <kivo/proto/kivo.pb.h>

#include "wire_bytes.h"

namespace {

using kivo::proto::AC;
using kivo::proto::AC_KIVO;
using kivo::proto::AC_KIVO_RECEIVER_FRAME;
using kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD;
using kivo::proto::EMS;
using kivo::proto::testing::hex;
using kivo::proto::testing::wire;

struct GoldenCase {
    const char* what;
    std::function<std::string()> encode;
    std::string bytes;
};

template <typename Message>
std::string encode(const std::function<void(Message&)>& fill) {
    Message message;
    fill(message);
    return message.SerializeAsString();
}

TEST(LegacyFeedMessages, EncodeToTheBytesTheServiceReads) {
    const std::vector<GoldenCase> cases = {
        // An explicitly set zero is on the wire: flags is always sent, even when 0.
        {"AC flags 0", [] { return encode<AC>([](AC& m) { m.set_flags(0); }); },
         wire({0x58, 0x00})},
        // Address, flags and time in field-number order, whatever order they were set in.
        {"AC address, flags, time",
         [] {
             return encode<AC>([](AC& m) {
                 m.set_timestamp_msec(1'700'000'000'123);
                 m.set_flags(2);
                 m.set_icao24address(0x4840D6);
             });
         },
         wire(
             {0x08, 0xD6, 0x81, 0xA1, 0x02, 0x58, 0x02, 0x60, 0xFB, 0xD0, 0x95, 0xFF, 0xBC, 0x31})},
        // Latitude is a 32-bit float (tag 0x1D), not a double.
        {"AC latitude", [] { return encode<AC>([](AC& m) { m.set_latitude(51.5F); }); },
         wire({0x1D, 0x00, 0x00, 0x4E, 0x42})},
        // A negative int32 takes the full ten varint bytes.
        {"AC altitude -1", [] { return encode<AC>([](AC& m) { m.set_altitude(-1); }); },
         wire({0x10, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        // Fields 100 and 101 take two tag bytes.
        {"EMS QNH", [] { return encode<EMS>([](EMS& m) { m.set_qnh(1013); }); },
         wire({0xA8, 0x06, 0xF5, 0x07})},
        {"EMS roll angle -1", [] { return encode<EMS>([](EMS& m) { m.set_roll_angle(-1); }); },
         wire({0xA0, 0x06, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
        // Enum fields are varints of their value: REPORTED is 2.
        {"EMS wind source",
         [] { return encode<EMS>([](EMS& m) { m.set_wind_data_source(kivo::proto::REPORTED); }); },
         wire({0x88, 0x01, 0x02})},
        // The payload's AC is field 2 (0x12) and its EMS field 4 (0x22).
        {"payload",
         [] {
             return encode<AC_KIVO_RECEIVER_FRAME_PAYLOAD>([](AC_KIVO_RECEIVER_FRAME_PAYLOAD& m) {
                 m.mutable_ems()->set_position_source(5);
                 m.mutable_ac()->set_flags(0);
             });
         },
         wire({0x12, 0x02, 0x58, 0x00, 0x22, 0x02, 0x60, 0x05})},
        // A frame with only the radar id: fixed64, least significant byte first, 9 bytes.
        {"frame radar id only",
         [] {
             return encode<AC_KIVO_RECEIVER_FRAME>(
                 [](AC_KIVO_RECEIVER_FRAME& m) { m.set_full_radar_id(0x0102030405060708); });
         },
         wire({0x09, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})},
        // Without a radar id the frame begins with its first payload.
        {"frame without radar id",
         [] {
             return encode<AC_KIVO_RECEIVER_FRAME>(
                 [](AC_KIVO_RECEIVER_FRAME& m) { m.add_payload()->mutable_ac()->set_flags(0); });
         },
         wire({0x12, 0x04, 0x12, 0x02, 0x58, 0x00})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.encode()), hex(c.bytes)) << c.what;
    }
}

// The sender fills frames up to a byte budget from ByteSizeLong: it must be the exact size,
// also across a payload whose length needs a two-byte varint.
TEST(LegacyFeedMessages, FrameSizeIsRadarIdPlusTaggedPayloads) {
    AC_KIVO_RECEIVER_FRAME frame;
    frame.set_full_radar_id(1);
    frame.add_payload()->mutable_ac()->set_flags(0);  // 12 02 58 00: 4 bytes
    // 12 85 01 and the AC (4A 82 01 and 130 bytes): a payload of 136 bytes
    frame.add_payload()->mutable_ac()->set_callsign(std::string(130, 'K'));
    std::size_t expected = 9;
    for (const auto& payload : frame.payload()) {
        const std::size_t size = payload.ByteSizeLong();
        expected += 1 + (size < 128 ? 1 : 2) + size;
    }
    EXPECT_EQ(frame.ByteSizeLong(), expected);
    EXPECT_EQ(frame.SerializeAsString().size(), expected);
    EXPECT_EQ(expected, 9U + (1 + 1 + 4) + (1 + 2 + 136));
}

// The service's side of the schema must load: kivo.proto brings upstream_updates.proto in
// publicly, and its AC_KIVO refers to that file's Airspace.
TEST(LegacyFeedMessages, DescriptorsResolveAcrossTheImportedFile) {
    const auto* airspace = AC_KIVO::descriptor()->FindFieldByName("airspace");
    ASSERT_NE(airspace, nullptr);
    ASSERT_NE(airspace->message_type(), nullptr);
    EXPECT_EQ(airspace->message_type()->full_name(), "kivo.proto.Airspace");
    EXPECT_EQ(airspace->message_type()->file()->name(), "kivo/proto/upstream_updates.proto");

    const auto* file = AC::descriptor()->file();
    ASSERT_EQ(file->public_dependency_count(), 1);
    EXPECT_EQ(file->public_dependency(0)->name(), "kivo/proto/upstream_updates.proto");
    EXPECT_TRUE(
        kivo::proto::FlightInfo::descriptor()->FindFieldByName("set")->options().deprecated());
}

// proto2 (explicit presence, closed enums) for the legacy feed, proto3 for the tarsk feed; the
// wire rules above and the tarsk feed's absent defaults both rest on it.
TEST(LegacyFeedMessages, EachFileHasItsSyntax) {
    using google::protobuf::FileDescriptor;
    const struct {
        const FileDescriptor* file;
        FileDescriptor::Syntax syntax;
    } cases[] = {
        {AC::descriptor()->file(), FileDescriptor::SYNTAX_PROTO2},
        {kivo::proto::Airspace::descriptor()->file(), FileDescriptor::SYNTAX_PROTO2},
        {kivo::proto::ControlCommand::descriptor()->file(), FileDescriptor::SYNTAX_PROTO3},
        {kivo::proto::BufferedMessages::descriptor()->file(), FileDescriptor::SYNTAX_PROTO3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.file->syntax(), c.syntax) << c.file->name();
        EXPECT_EQ(c.file->package(), "kivo.proto") << c.file->name();
    }
}

}  // namespace
