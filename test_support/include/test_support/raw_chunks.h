// Frames with valid parity and chunks read back, for the raw frame chunk tests.

#pragma once

// Helpers for the raw frame chunk tests: frames with valid parity, and chunks read back.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <test_support/frame_from_hex.h>
#include "libdecode/crc.h"
#include "libdecode/mode_s_message.h"
#include "sbs1tcp/raw_format/raw_reader.h"

namespace kivo::decoder::raw_writer::testing {

inline std::vector<std::uint8_t> bytes_of(const std::ostringstream& out) {
    const std::string text = out.str();
    return {text.begin(), text.end()};
}

inline std::string hex_of(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (const std::uint8_t byte : bytes) {
        if (!text.empty()) {
            text += ' ';
        }
        text += kDigits[byte >> 4];
        text += kDigits[byte & 15];
    }
    return text;
}

// Completes `frame` (its length taken from byte 0) with its parity field: the parity itself
// for DF 11, 17 and 18, else the parity XOR `address`, which is also cached as the receiver
// input does once it has recovered it.
inline void finish_frame(libdecode::ModeSMessage& message, std::uint32_t address) {
    const unsigned df = message.get_df();
    const bool announced = df == 11 || df == 17 || df == 18;
    const unsigned data_length = message.length() - 3;
    std::uint32_t field = libdecode::mode_s_parity(std::span(message.frame, data_length));
    if (!announced) {
        field ^= address & 0xFFFFFF;
    }
    message.frame[data_length] = static_cast<std::uint8_t>(field >> 16);
    message.frame[data_length + 1] = static_cast<std::uint8_t>(field >> 8);
    message.frame[data_length + 2] = static_cast<std::uint8_t>(field);
    message.address = announced ? 0 : address;
}

// Every chunk of a stream of chunks; fails the test on a damaged one.
inline std::vector<RawChunk> read_all(RawReader& reader, std::span<const std::uint8_t> bytes) {
    std::vector<RawChunk> chunks;
    while (!bytes.empty()) {
        RawChunk chunk;
        std::size_t consumed = 0;
        const RawReadStatus status = reader.read(bytes, chunk, consumed);
        EXPECT_EQ(status, RawReadStatus::Ok) << describe(status) << " in chunk " << chunks.size();
        if (status != RawReadStatus::Ok) {
            break;
        }
        chunks.push_back(std::move(chunk));
        bytes = bytes.subspan(consumed);
    }
    return chunks;
}

// The plain payload of the one chunk in `bytes`.
inline std::vector<std::uint8_t> plain_payload_of(RawReader& reader,
                                                  std::span<const std::uint8_t> bytes) {
    RawChunk chunk;
    std::size_t consumed = 0;
    EXPECT_EQ(reader.read(bytes, chunk, consumed), RawReadStatus::Ok);
    EXPECT_EQ(consumed, bytes.size()) << "one chunk expected";
    const auto plain = reader.plain_payload();
    return {plain.begin(), plain.end()};
}

}  // namespace kivo::decoder::raw_writer::testing
