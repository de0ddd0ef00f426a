// Reads raw frame chunks back into frames, reporting damaged or cut input.

#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <span>
#include <vector>

#include "libdecode/mode_s_message.h"
#include "sbs1tcp/raw_format/chunk_format.h"
#include "sbs1tcp/raw_format/zstd_codec.h"

namespace kivo::decoder::raw_writer {

// One record read back: the complete frame (parity recomputed) and its timestamp, which also
// fills the message field that the chunk's timestamp flag names.
struct RawFrame {
    libdecode::ModeSMessage message{};
    std::uint64_t timestamp = 0;  // in the chunk's unit
};

struct RawChunk {
    ChunkHeader header;
    std::vector<RawFrame> frames;
};

enum class RawReadStatus : std::uint8_t {
    Ok,
    EndOfInput,      // no byte left where a chunk would start
    Truncated,       // the input ends inside the header or the payload
    BadFlags,        // reserved bits set, or more than one timestamp unit
    PayloadTooLong,  // a length no writer produces
    DecompressionFailed,
    MalformedPayload,  // the records do not match the header
};

const char* describe(RawReadStatus status);

// Decodes raw frame chunks, checking every length before it reads: input from files and the
// network is never trusted. Not synchronised.
class RawReader {
public:
    // With the built-in dictionary.
    RawReader();
    // With the dictionary the chunks were written with (empty: none).
    explicit RawReader(std::span<const std::byte> dictionary);

    // The chunk at the front of `bytes`; `consumed` is its size in bytes when Ok.
    RawReadStatus read(std::span<const std::uint8_t> bytes, RawChunk& chunk, std::size_t& consumed);
    // The next chunk of a stream of chunks (a recording).
    RawReadStatus read(std::istream& in, RawChunk& chunk);

    // The plain payload of the chunk read last, decompressed when it was not stored plain;
    // valid until the next read.
    std::span<const std::uint8_t> plain_payload() const { return m_plain; }

private:
    RawReadStatus read_payload(const ChunkHeader& header, std::span<const std::uint8_t> payload);
    RawReadStatus decode_records(const ChunkHeader& header, RawChunk& chunk) const;

    zstd::ZSTDDecompressor m_decompressor;
    std::vector<std::uint8_t> m_decompressed;
    std::vector<std::uint8_t> m_stream_bytes;
    std::span<const std::uint8_t> m_plain;
};

}  // namespace kivo::decoder::raw_writer
