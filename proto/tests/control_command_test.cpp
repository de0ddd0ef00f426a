// Control commands of the tarsk feed, as the server sends and reads them.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <kivo/proto/control_command.pb.h>

#include "wire_bytes.h"

namespace {

using kivo::proto::AuthReceiver;
using kivo::proto::ControlCommand;
using kivo::proto::SelectDownlinkFormats;
using kivo::proto::SetupUDPDataConnection;
using kivo::proto::SkipPositionReports;
using kivo::proto::testing::hex;
using kivo::proto::testing::wire;

const std::string kTypeUrlPrefix = "type.googleapis.com/";

// A length-delimited field: tag byte, one-byte length, bytes.
std::string field(std::uint8_t tag, const std::string& bytes) {
    return wire({tag, static_cast<std::uint8_t>(bytes.size())}) + bytes;
}

TEST(ControlCommand, EncodesAsTheServerExpects) {
    ControlCommand ping;
    ping.set_message_type(kivo::proto::PING);

    AuthReceiver key;
    key.set_kivo_key("ab");
    ControlCommand auth;
    auth.mutable_payload()->PackFrom(key);

    ControlCommand setup;
    setup.set_message_type(kivo::proto::SETUP_UDP_DATA_CONNECTION);
    setup.mutable_payload()->PackFrom(SetupUDPDataConnection{});

    SkipPositionReports skip;
    skip.add_icao_addresses(0x4840D6);
    skip.add_icao_addresses(1);

    SelectDownlinkFormats no_formats;
    no_formats.set_downlink_format_mask(0);

    const struct {
        const char* what;
        const google::protobuf::Message& message;
        std::string bytes;
    } cases[] = {
        // The PING reply: type 2, no payload.
        {"ping reply", ping, wire({0x08, 0x02})},
        // AUTH is the default type, so field 1 is absent and the payload comes first.
        {"auth", auth,
         field(0x12, field(0x0A, kTypeUrlPrefix + "kivo.proto.AuthReceiver") +
                         field(0x12, wire({0x0A, 0x02, 'a', 'b'})))},
        // Port 0 packs to an Any with a type URL and no value.
        {"setup port 0", setup,
         wire({0x08, 0x01}) +
             field(0x12, field(0x0A, kTypeUrlPrefix + "kivo.proto.SetupUDPDataConnection"))},
        // Addresses are written packed: one tag, the run's length, the varints.
        {"skip list packed", skip, wire({0x0A, 0x05, 0xD6, 0x81, 0xA1, 0x02, 0x01})},
        // A default value is never on the wire.
        {"mask 0", no_formats, wire({})},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(c.message.SerializeAsString()), hex(c.bytes)) << c.what;
    }
}

TEST(ControlCommand, ParsesWhatAPeerMaySend) {
    ControlCommand command;
    // Nothing at all is a valid AUTH command without payload.
    ASSERT_TRUE(command.ParseFromString(std::string{}));
    EXPECT_EQ(command.message_type(), kivo::proto::AUTH);
    EXPECT_FALSE(command.has_payload());

    // A type this program does not know parses and keeps its number: the enum is open.
    ASSERT_TRUE(command.ParseFromString(wire({0x08, 0x09})));
    EXPECT_EQ(static_cast<int>(command.message_type()), 9);

    // A payload cut short is refused, not half-read.
    EXPECT_FALSE(command.ParseFromString(wire({0x12, 0x05, 0x0A})));
}

TEST(ControlCommand, SkipListReadsPackedAndUnpackedAlike) {
    SkipPositionReports packed;
    SkipPositionReports unpacked;
    ASSERT_TRUE(packed.ParseFromString(wire({0x0A, 0x05, 0xD6, 0x81, 0xA1, 0x02, 0x01})));
    ASSERT_TRUE(unpacked.ParseFromString(wire({0x08, 0xD6, 0x81, 0xA1, 0x02, 0x08, 0x01})));
    const std::vector<std::uint32_t> expected = {0x4840D6, 1};
    EXPECT_EQ(
        std::vector<std::uint32_t>(packed.icao_addresses().begin(), packed.icao_addresses().end()),
        expected);
    EXPECT_EQ(std::vector<std::uint32_t>(unpacked.icao_addresses().begin(),
                                         unpacked.icao_addresses().end()),
              expected);
}

TEST(ControlCommand, PayloadUnpacksOnlyAsItsOwnMessage) {
    ControlCommand received;
    {
        ControlCommand sent;
        sent.set_message_type(kivo::proto::SETUP_UDP_DATA_CONNECTION);
        sent.mutable_payload()->PackFrom(SetupUDPDataConnection{});
        ASSERT_TRUE(received.ParseFromString(sent.SerializeAsString()));
    }
    SetupUDPDataConnection setup;
    setup.set_port(1234);
    ASSERT_TRUE(received.payload().UnpackTo(&setup));
    EXPECT_EQ(setup.port(), 0);  // the empty value is port 0

    SelectDownlinkFormats formats;
    EXPECT_FALSE(received.payload().UnpackTo(&formats));
}

}  // namespace
