// Cost of decoding one frame, over a mix of the formats a receiver hears.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "libdecode/mode_s.h"

namespace {

using kivo::libdecode::BDSGuesserFactory;
using kivo::libdecode::cModeS;
using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;

// Frames with valid parity: the published KLM1023 squitters, published DF20 Comm-B replies, and
// replies of aircraft 4840D6 (AP = parity XOR address).
constexpr std::string_view kFrames[] = {
    "02011030F39759",                // DF0, 25000 ft
    "2000103029DFE1",                // DF4, 25000 ft
    "28000AAA02E41F",                // DF5, 7700
    "28000808182474",                // DF5, 1200
    "5D4840D6F8740F",                // DF11
    "8D4840D6202CC371C32CE0576098",  // DF17 identification
    "8D40621D58C382D690C8AC2863A7",  // DF17 airborne position
    "8D485020994409940838175B284F",  // DF17 velocity
    "A000139381951536E024D4CCF6B5",  // DF20
    "A0001838CA3E51F0A8000047A36A",  // DF20
    "A8000AAA202CC371C32CE0723916",  // DF21
};

// Extended squitters: the rest of the published position pair and velocities, so the mix
// exercises CPR pairing, the state machine and the velocity decoders.
constexpr std::string_view kPositionAndVelocityFrames[] = {
    "8D40621D58C386435CC412692AD6",  // DF17 airborne position, odd (pairs with the even above)
    "8D40621D58C382D690C8AC2863A7",  // DF17 airborne position, even
    "8DA05F219B06B6AF189400CBC33F",  // DF17 velocity, airspeed and heading
    "8D485020994409940838175B284F",  // DF17 velocity over ground
};

// Comm-B replies that the register guesser tries every candidate on: published DF20 replies of
// registers 2,0, 4,0, 4,4, 5,0 and 6,0, and DF21 replies that are a mix or a miss.
constexpr std::string_view kCommBFrames[] = {
    "A000083E202CC371C31DE0AA1CCF",  // DF20 2,0 identification
    "A000029C85E42F313000007047D3",  // DF20 4,0 selected altitude
    "A0001692185BD5CF400000DFC696",  // DF20 4,4 meteorological report
    "A000139381951536E024D4CCF6B5",  // DF20 5,0 track and turn
    "A00004128F39F91A7E27C46ADC21",  // DF20 6,0 heading and speed
    "A8000000B0000000000000000000",  // DF21 accepted by 4,0 and 6,0
    "A8000000FFFFFFFFFFFFFF000000",  // DF21 accepted by no register
};

ModeSMessage from_hex(std::string_view hex, std::uint32_t second) {
    ModeSMessage message{};
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        message.frame[i / 2] = static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
    }
    message.receive_time.tv_sec = second;
    return message;
}

void BM_DecodeMixedFrames(benchmark::State& state) {
    cModeS decoder(BDSGuesserFactory{}.create_bds_guesser());
    std::vector<ModeSMessage> frames;
    for (std::uint32_t second = 0; second < 64; ++second) {
        for (auto hex : kFrames) {
            frames.push_back(from_hex(hex, 1'700'000'000 + second));
        }
        for (auto hex : kPositionAndVelocityFrames) {
            frames.push_back(from_hex(hex, 1'700'000'000 + second));
        }
        for (auto hex : kCommBFrames) {
            frames.push_back(from_hex(hex, 1'700'000'000 + second));
        }
    }
    std::array<sAircraft, 4> aircraft;
    std::size_t i = 0;
    for (auto _ : state) {
        const ModeSMessage& message = frames[i % frames.size()];
        benchmark::DoNotOptimize(decoder.decode(message, aircraft[i % aircraft.size()]));
        ++i;
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_DecodeMixedFrames);

}  // namespace
