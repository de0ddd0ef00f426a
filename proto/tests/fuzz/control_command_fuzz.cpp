// Control commands as a peer may send them: any bytes, parsed as a command, its payload
// unpacked as every command message. What parses must survive a round trip unchanged.

#include <cstddef>
#include <cstdint>
#include <string>

#include <google/protobuf/stubs/logging.h>
#include <kivo/proto/control_command.pb.h>

namespace {

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

// Unpacks as `Message` and, when that works, checks the message re-encodes stably.
template <typename Message>
void unpack_as(const google::protobuf::Any& payload) {
    Message message;
    if (!payload.UnpackTo(&message)) {
        return;
    }
    const std::string once = message.SerializeAsString();
    Message again;
    require(again.ParseFromString(once));
    require(again.SerializeAsString() == once);
}

}  // namespace

// A key that is not UTF-8 is refused with a log line per input; keep the run's output quiet.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kivo::proto::ControlCommand command;
    if (!command.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    const std::string once = command.SerializeAsString();
    kivo::proto::ControlCommand again;
    require(again.ParseFromString(once));
    require(again.SerializeAsString() == once);
    if (command.has_payload()) {
        unpack_as<kivo::proto::AuthReceiver>(command.payload());
        unpack_as<kivo::proto::SetupUDPDataConnection>(command.payload());
        unpack_as<kivo::proto::Ping>(command.payload());
        unpack_as<kivo::proto::SkipPositionReports>(command.payload());
        unpack_as<kivo::proto::SelectDownlinkFormats>(command.payload());
    }
    return 0;
}
