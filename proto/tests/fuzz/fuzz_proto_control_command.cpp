// Control commands as a peer may send them: any bytes, parsed as a command and as each command
// message directly (a fuzzer rarely guesses a full type URL), and a parsed command's payload
// unpacked as each of them. Whatever parses must survive a round trip unchanged.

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

template <typename Message>
void check_round_trip(const Message& message) {
    const std::string once = message.SerializeAsString();
    Message again;
    require(again.ParseFromString(once));
    require(again.SerializeAsString() == once);
}

template <typename Message>
void parse_as(const std::uint8_t* data, std::size_t size) {
    Message message;
    if (message.ParseFromArray(data, static_cast<int>(size))) {
        check_round_trip(message);
    }
}

template <typename Message>
void unpack_as(const google::protobuf::Any& payload) {
    Message message;
    if (payload.UnpackTo(&message)) {
        check_round_trip(message);
    }
}

}  // namespace

// A key that is not UTF-8 is refused with a log line per input; keep the run's output quiet.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
    google::protobuf::SetLogHandler(nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::proto;
    parse_as<AuthReceiver>(data, size);
    parse_as<SetupUDPDataConnection>(data, size);
    parse_as<Ping>(data, size);
    parse_as<SkipPositionReports>(data, size);
    parse_as<SelectDownlinkFormats>(data, size);

    ControlCommand command;
    if (!command.ParseFromArray(data, static_cast<int>(size))) {
        return 0;
    }
    check_round_trip(command);
    if (command.has_payload()) {
        unpack_as<AuthReceiver>(command.payload());
        unpack_as<SetupUDPDataConnection>(command.payload());
        unpack_as<Ping>(command.payload());
        unpack_as<SkipPositionReports>(command.payload());
        unpack_as<SelectDownlinkFormats>(command.payload());
    }
    return 0;
}
