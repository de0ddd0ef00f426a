// Feeds arbitrary frames to the decoder: each 18-byte chunk is a receive second and a frame.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "libdecode/mode_s.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kivo::libdecode;
    static cModeS decoder(BDSGuesserFactory{}.create_bds_guesser());
    // A second decoder with a reference, local decoding and airports also reaches the surface
    // and local CPR paths, which the bare one never takes.
    static cModeS positioned(BDSGuesserFactory{}.create_bds_guesser());
    static const bool configured = [] {
        positioned.setReferencePosition(51.5, 0.05, 0);
        positioned.setDecodingConfig(false, true);
        positioned.addAirport(51.47, -0.45);
        return positioned.commitAirports();
    }();
    (void)configured;
    sAircraft positioned_aircraft;
    sAircraft aircraft;
    constexpr std::size_t kChunk = 4 + 14;
    for (; size >= kChunk; data += kChunk, size -= kChunk) {
        ModeSMessage message{};
        std::memcpy(&message.receive_time.tv_sec, data, 4);
        message.set_frame(data + 4, 14, 0);
        message.get_addr();
        decoder.decode(message, aircraft);
        positioned.decode(message, positioned_aircraft);
        (void)decoder.decode_acid(message.frame + 4);
    }
    return 0;
}
