// Blurs the timestamps raw clients see, so the receiver's clock is not given away for MLAT.

#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

namespace kivo::decoder {

// Degrades the timestamps that raw-data clients receive, so a receiver's precise clock is not
// handed out for multilateration elsewhere: the fine bytes of the 12 MHz counter are cleared and
// the signal level is made random. Frame lengths never change.
class MlatPoisoner {
public:
    MlatPoisoner();
    // A fixed seed, for reproducible runs.
    explicit MlatPoisoner(std::uint32_t seed);

    // `frame`: 0x1A, the type byte and the body with its escapes, as received; `length` bytes.
    void poison_raw_stream(unsigned char* frame, std::size_t length);

private:
    std::mt19937 m_generator;
    std::uniform_int_distribution<int> m_distribution{0, 65535};
};

}  // namespace kivo::decoder
