// Clears fine timestamp bytes and randomises signal levels for raw clients.

#include <sbs1tcp/receiver/mlat_poisoner.h>

namespace kivo::decoder {

namespace {

constexpr unsigned char kEscape = 0x1A;
constexpr unsigned kTimestampBytes = 6;
constexpr unsigned kKeptTimestampBytes = 3;

std::uint32_t seed_from_device() {
    std::random_device device("default");
    return device();
}

}  // namespace

MlatPoisoner::MlatPoisoner() : MlatPoisoner(seed_from_device()) {}

MlatPoisoner::MlatPoisoner(std::uint32_t seed) : m_generator(seed) {}

void MlatPoisoner::poison_raw_stream(unsigned char* frame, std::size_t length) {
    std::size_t at = 2;  // past the escape and the type byte
    for (unsigned i = 0; i < kTimestampBytes; ++i) {
        if (at >= length) {
            return;
        }
        if (frame[at] == kEscape) {
            // A doubled escape: changing it would change the frame's length.
            at += 2;
            continue;
        }
        if (i >= kKeptTimestampBytes) {
            frame[at] = 0;
        }
        ++at;
    }
    if (at >= length || frame[at] == kEscape) {
        return;
    }
    const auto signal = static_cast<unsigned char>(m_distribution(m_generator) & 0xFF);
    frame[at] = signal == kEscape ? 0xE5 : signal;
}

}  // namespace kivo::decoder
