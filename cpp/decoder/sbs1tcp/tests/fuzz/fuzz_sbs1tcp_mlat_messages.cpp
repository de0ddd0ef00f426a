// Reads arbitrary datagrams as the MLAT server's packets with every reader the client uses.
// Byte 0 picks the packet type among the server's (or keeps the datagram's own), so each
// reader sees many payloads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <libcommon/packet.h>
#include <sbs1tcp/mlat/mlat_messages.h>

namespace {

constexpr std::array<std::uint8_t, 6> kTypes = {
    kivo::decoder::mlat::kRegistrationAnswer, kivo::decoder::mlat::kAircraftList,
    kivo::decoder::mlat::kTimeReference,      kivo::decoder::mlat::kTimestampError,
    kivo::decoder::mlat::kServerSwitch,       0};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) {
        return 0;
    }
    std::vector<std::uint8_t> datagram(data + 1, data + size);
    sPacket packet;
    if (packet::parse_datagram(datagram, packet) <= 0) {
        return 0;
    }
    const std::uint8_t pick = data[0] % (kTypes.size() + 1);
    if (pick < kTypes.size() && kTypes[pick] != 0) {
        packet.setType(kTypes[pick]);
        packet.setId(kivo::decoder::mlat::kReferenceAnswer);
    }
    namespace mlat = kivo::decoder::mlat;
    (void)mlat::read_registration_answer(packet);
    if (const auto list = mlat::read_approved_list(packet); list && list->size() > 325) {
        __builtin_trap();
    }
    if (const auto answer = mlat::read_reference_answer(packet)) {
        if (answer->addresses.empty() || 4 + 4 * answer->addresses.size() > packet.length()) {
            __builtin_trap();
        }
    }
    (void)mlat::read_timestamp_error(packet);
    if (const auto s = mlat::read_server_switch(packet);
        s && (s->host.empty() || s->host.size() > 127)) {
        __builtin_trap();
    }
    return 0;
}
