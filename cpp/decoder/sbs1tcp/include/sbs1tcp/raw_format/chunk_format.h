// Layout of the raw frame chunks shared by their writer and reader.

#pragma once

// The raw frame chunk format shared by the writer and the reader: a 7-byte header (flags,
// message count, payload length, little-endian) and a payload of records that drop the
// parity and replace repeated addresses by a one-byte number.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kivo::decoder::raw_writer {

inline constexpr std::size_t kChunkHeaderSize = 7;
// Bitmap byte, 10-byte timestamp delta, signal level and a 112-bit new-address body.
inline constexpr std::size_t kMaxRecordSize = 1 + 10 + 1 + 14;
inline constexpr std::size_t kMaxMessagesPerChunk = 65535;
inline constexpr std::size_t kMaxAddressesPerChunk = 256;
// The largest plain payload the format can describe.
inline constexpr std::size_t kMaxPlainPayload = kMaxMessagesPerChunk * kMaxRecordSize;

// Flag bits of the chunk header; bits 5 to 7 stay 0.
namespace chunk_flag {
inline constexpr std::uint8_t kSignalLevel = 0x01;
inline constexpr std::uint8_t kStoredPlain = 0x02;
inline constexpr std::uint8_t kReceiverMillisecondsOfDay = 0x04;
inline constexpr std::uint8_t kReceiveTimeMicroseconds = 0x08;
inline constexpr std::uint8_t kReceiveTimeMilliseconds = 0x10;
inline constexpr std::uint8_t kTimestampMask = 0x1C;
inline constexpr std::uint8_t kAll = 0x1F;
}  // namespace chunk_flag

// Whether each record carries the frame's signal level.
enum class RawWriterRSSI : std::uint8_t { WithSignalLevel = 0, NoSignalLevel = 1 };

// Which clock a record's timestamp comes from, and its unit.
enum class RawWriterTS : std::uint8_t {
    ReceiverNanosecondsOfDay = 0,   // no timestamp flag
    ReceiverMillisecondsOfDay = 1,  // flag 0x04
    ReceiveTimeMilliseconds = 3,    // flag 0x10
};

// Reserved; every writer uses the one value, which changes nothing in the output.
enum class RawWriterWM : std::uint8_t { Default = 0 };

// The header flags a writer of this signal and timestamp mode sets on every chunk.
constexpr std::uint8_t chunk_flags(RawWriterRSSI rssi, RawWriterTS ts) {
    std::uint8_t flags = rssi == RawWriterRSSI::WithSignalLevel ? chunk_flag::kSignalLevel : 0;
    switch (ts) {
        case RawWriterTS::ReceiverNanosecondsOfDay:
            break;
        case RawWriterTS::ReceiverMillisecondsOfDay:
            flags |= chunk_flag::kReceiverMillisecondsOfDay;
            break;
        case RawWriterTS::ReceiveTimeMilliseconds:
            flags |= chunk_flag::kReceiveTimeMilliseconds;
            break;
    }
    return flags;
}

// The nine downlink formats whose frames a chunk can hold.
constexpr bool is_stored_df(unsigned df) {
    switch (df) {
        case 0:
        case 4:
        case 5:
        case 11:
        case 16:
        case 17:
        case 18:
        case 20:
        case 21:
            return true;
        default:
            return false;
    }
}

struct ChunkHeader {
    std::uint8_t flags = 0;
    std::uint16_t count = 0;   // messages in the chunk
    std::uint32_t length = 0;  // payload bytes that follow the header
};

std::array<std::uint8_t, kChunkHeaderSize> serialize_chunk_header(const ChunkHeader& header);
ChunkHeader parse_chunk_header(std::span<const std::uint8_t, kChunkHeaderSize> bytes);

// Writes `value` as base-128 groups, least significant first, with bit 7 set on the last byte
// only (the reverse of the usual convention); returns the bytes used (1 to 10).
std::size_t encode_timestamp_delta(std::uint64_t value, std::uint8_t* out);

}  // namespace kivo::decoder::raw_writer
