// Feeds arbitrary UAT text lines and raw payloads to the message parser and the decoder.
// Input byte 0 picks the form: even a text line (the rest of the input), odd a raw frame whose
// byte 1 is the direction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "libdecode/uat_decoder.h"
#include "libdecode/uat_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::libdecode;
    static const UATDecoder decoder = [] {
        UATDecoder d;
        d.has_reference = true;
        d.reference_lat = 40;
        d.reference_lon = -105;
        d.max_range_airborne_nm = 250;
        d.max_range_surface_nm = 10;
        return d;
    }();
    if (size < 2) {
        return 0;
    }
    try {
        UATMessage message;
        if ((data[0] & 1) == 0) {
            message =
                UATMessage(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
        } else {
            message = UATMessage(static_cast<UATMessage::MessageDirection>(data[1]),
                                 std::span<const std::uint8_t>(data + 2, size - 2));
        }
        message.receive_time.tv_sec = 1700000000;
        sAircraft aircraft;
        decoder.decode(message, aircraft);
        decoder.decode(message, aircraft);  // a second message on the same record
    } catch (const std::runtime_error&) {
        // Refused input: what the reader logs and drops.
    }
    return 0;
}
