// The SBS-1 frame parser and message conversion over fuzzed receiver input: payloads stay
// within their limit, every frame parses back from its own encoding, and every delivered
// message has the length its downlink format needs.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <sbs1tcp/receiver/frame_sanitizer.h>

#include "receiver/sbs1_framing.h"

namespace {

using kivo::decoder::receiver::Sbs1FrameParser;

// Encodes the frame and feeds it byte by byte to a second parser, aborting unless type and payload
// come back unchanged.
void check_round_trip(std::uint8_t type, std::span<const std::uint8_t> payload) {
    Sbs1FrameParser again;
    again.resync();
    const auto encoded = kivo::decoder::receiver::encode_sbs1_frame(type, payload);
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto result = again.take(encoded[i]);
        const bool last = i + 1 == encoded.size();
        // Completion must fall exactly on the last byte: a 3-byte encoding has to give more, more,
        // complete. Finishing early, or a framing error anywhere, aborts.
        if (result != (last ? Sbs1FrameParser::Result::complete : Sbs1FrameParser::Result::more)) {
            std::abort();
        }
    }
    const auto back = again.payload();
    if (again.type() != type ||
        !std::equal(back.begin(), back.end(), payload.begin(), payload.end())) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    Sbs1FrameParser parser;
    // The lowest bit of byte 0 picks whether the parser is resynced before the stream, which
    // starts at byte 1; a one-byte input feeds it nothing.
    if ((data[0] & 1) != 0) {
        parser.resync();
    }
    for (std::size_t i = 1; i < size; ++i) {
        switch (parser.take(data[i])) {
            case Sbs1FrameParser::Result::more:
                break;
            case Sbs1FrameParser::Result::framing_error:
                // The byte that caused the error is not fed again; parsing goes on with the next
                // one.
                parser.reset();
                break;
            case Sbs1FrameParser::Result::complete: {
                const auto payload = parser.payload();
                if (payload.size() > kivo::decoder::receiver::kSbs1MaxPayload) {
                    std::abort();
                }
                const std::vector<std::uint8_t> copy(payload.begin(), payload.end());
                const std::uint8_t type = parser.type();
                check_round_trip(type, copy);
                kivo::libdecode::ModeSMessage message{};
                // A frame the conversion refuses is fine; the length is compared only when it
                // returns true.
                if (kivo::decoder::receiver::sbs1_frame_to_message(type, copy, message) &&
                    kivo::decoder::ModeSFrameSanitizer::frame_length(message.get_df()) !=
                        message.length()) {
                    std::abort();
                }
                break;
            }
        }
    }
    return 0;
}
