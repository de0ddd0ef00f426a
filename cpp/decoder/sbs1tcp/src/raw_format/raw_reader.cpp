// Decodes raw chunks back into frames, checking every length it reads.

#include "sbs1tcp/raw_format/raw_reader.h"

#include <cstring>
#include <optional>

#include "libdecode/crc.h"
#include "sbs1tcp/raw_format/raw_dictionary.h"

namespace kivo::decoder::raw_writer {

namespace {

// A compressed payload may be a little longer than its plain form; the writer never stores
// one beyond nine eighths of it.
constexpr std::size_t kMaxStoredPayload = kMaxPlainPayload + kMaxPlainPayload / 8;

// Reads the plain payload front to back; every read checks the bytes left first.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> bytes) : m_bytes(bytes) {}

    // Hands out a pointer into the payload without copying, so it is valid only as long as those
    // bytes are. On failure neither the position nor out changes.
    bool take(std::size_t count, const std::uint8_t*& out) {
        // Subtracting cannot wrap, as the position never passes the size, whereas adding count to
        // the position could.
        if (m_bytes.size() - m_position < count) {
            return false;
        }
        out = m_bytes.data() + m_position;
        m_position += count;
        return true;
    }
    bool take_one(std::uint8_t& out) {
        const std::uint8_t* byte = nullptr;
        if (!take(1, byte)) {
            return false;
        }
        out = *byte;
        return true;
    }
    // The base-128 delta with its stop bit on the last byte; fails on one that overflows 64
    // bits or runs past 10 bytes.
    bool take_timestamp_delta(std::uint64_t& out) {
        std::uint64_t value = 0;
        for (unsigned group = 0; group < 10; ++group) {
            std::uint8_t byte = 0;
            if (!take_one(byte)) {
                return false;
            }
            const std::uint64_t bits = byte & 0x7F;
            // The tenth group is shifted by 63, which leaves room for a single bit.
            if (group == 9 && bits > 1) {
                return false;
            }
            // Low groups come first: 0x2C 0x82 gives 44, then 2 << 7 = 256, together 300.
            value |= bits << (7 * group);
            if (byte & 0x80) {
                out = value;
                return true;
            }
        }
        return false;
    }
    bool at_end() const { return m_position == m_bytes.size(); }

private:
    std::span<const std::uint8_t> m_bytes;
    std::size_t m_position = 0;
};

// Addresses and parity are stored high byte first, unlike the chunk header's fields.
std::uint32_t read24(const std::uint8_t* bytes) {
    return std::uint32_t{bytes[0]} << 16 | std::uint32_t{bytes[1]} << 8 | bytes[2];
}

void put24(std::uint8_t* bytes, std::uint32_t value) {
    bytes[0] = static_cast<std::uint8_t>(value >> 16);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value);
}

// Accepts known flags with at most one timestamp unit. Clearing the lowest set bit with units - 1
// leaves zero for none or one: 0b100 passes, while 0b110 & 0b101 leaves 0b100 and fails. No unit
// at all is valid and means nanoseconds.
bool valid_flags(std::uint8_t flags) {
    const unsigned units = flags & chunk_flag::kTimestampMask;
    return (flags & ~chunk_flag::kAll) == 0 && (units & (units - 1)) == 0;
}

// The receive time or receiver time of day that the chunk's timestamp unit names.
void set_timestamp(libdecode::ModeSMessage& message, std::uint8_t flags, std::uint64_t ts) {
    if (flags & chunk_flag::kReceiverMillisecondsOfDay) {
        message.seconds_of_day = static_cast<std::uint32_t>(ts / 1000);
        // The remainder is in milliseconds and the field in nanoseconds: 1500 gives 1 second and
        // 500,000,000 ns.
        message.nanoseconds = static_cast<std::uint32_t>(ts % 1000 * 1'000'000);
    } else if (flags & chunk_flag::kReceiveTimeMicroseconds) {
        message.receive_time.tv_sec = static_cast<std::uint32_t>(ts / 1'000'000);
        message.receive_time.tv_usec = static_cast<std::int32_t>(ts % 1'000'000);
    } else if (flags & chunk_flag::kReceiveTimeMilliseconds) {
        message.receive_time.tv_sec = static_cast<std::uint32_t>(ts / 1000);
        // Milliseconds are scaled to microseconds: 1234 gives 1 second and 234,000 µs.
        message.receive_time.tv_usec = static_cast<std::int32_t>(ts % 1000 * 1000);
    } else {
        message.seconds_of_day = static_cast<std::uint32_t>(ts / 1'000'000'000);
        message.nanoseconds = static_cast<std::uint32_t>(ts % 1'000'000'000);
    }
}

// Record bodies by downlink format: the frame bytes kept in front, whether the address is in
// bytes 1 to 3 (announced) or replaces the address/parity field, and the frame length.
struct BodyLayout {
    std::size_t leading_bytes;  // of a new-address record, before any address bytes
    bool announced;
    std::size_t frame_length;
};

// Must match the cases in ChunkPayload::write_frame_body. In each row leading_bytes is
// frame_length minus 3, so a new-address record keeps everything except the final parity field.
// Other formats give no layout, which makes the record malformed.
std::optional<BodyLayout> layout_of(unsigned df) {
    switch (df) {
        case 0:
        case 4:
        case 5:
            return BodyLayout{4, false, 7};
        case 11:
            return BodyLayout{4, true, 7};
        case 16:
        case 20:
        case 21:
            return BodyLayout{11, false, 14};
        case 17:
        case 18:
            return BodyLayout{11, true, 14};
        default:
            return std::nullopt;
    }
}

// The next address of the record: 3 bytes for a new one, which joins the chunk's numbered
// addresses, else its number.
bool take_address(Cursor& cursor, bool is_new, std::vector<std::uint32_t>& addresses,
                  std::uint32_t& address) {
    const std::uint8_t* bytes = nullptr;
    if (is_new) {
        // The limit is checked before the address is added, so the list never outgrows the space
        // reserved for it.
        if (addresses.size() == kMaxAddressesPerChunk || !cursor.take(3, bytes)) {
            return false;
        }
        address = read24(bytes);
        // The position in the list is the address's number, so addresses must be added in the
        // order in which the writer numbered them.
        addresses.push_back(address);
        return true;
    }
    std::uint8_t number = 0;
    // A number may only point back to an address already seen in this chunk: with three known, 0
    // to 2 are valid.
    if (!cursor.take_one(number) || number >= addresses.size()) {
        return false;
    }
    address = addresses[number];
    return true;
}

// Reads one frame body and rebuilds the whole frame into `message`. `addresses` holds the
// chunk's addresses by number.
bool read_body(Cursor& cursor, bool is_new, std::vector<std::uint32_t>& addresses,
               libdecode::ModeSMessage& message) {
    std::uint8_t* frame = message.frame;
    // The first byte is needed before anything else, since its top five bits select the layout:
    // 0x8D >> 3 is 17.
    if (!cursor.take_one(frame[0])) {
        return false;
    }
    const auto layout = layout_of(frame[0] >> 3);
    if (!layout) {
        return false;
    }
    const std::uint8_t* bytes = nullptr;
    std::uint32_t address = 0;
    if (!layout->announced) {
        // The address or its number stands in place of the address/parity field.
        if (!cursor.take(layout->leading_bytes - 1, bytes)) {
            return false;
        }
        std::memcpy(frame + 1, bytes, layout->leading_bytes - 1);
        if (!take_address(cursor, is_new, addresses, address)) {
            return false;
        }
    } else if (is_new) {
        if (!cursor.take(layout->leading_bytes - 1, bytes) ||
            addresses.size() == kMaxAddressesPerChunk) {
            return false;
        }
        std::memcpy(frame + 1, bytes, layout->leading_bytes - 1);
        // An announced address is part of the leading bytes, so no separate address follows; it
        // still has to join the list for later records to refer to.
        address = read24(frame + 1);
        addresses.push_back(address);
    } else {
        // The number replaces the announced address; DF 17 and 18 keep their message field.
        if (!take_address(cursor, false, addresses, address) ||
            !cursor.take(layout->leading_bytes - 4, bytes)) {
            return false;
        }
        put24(frame + 1, address);
        // Seven bytes for DF 17 and 18, none for DF 11, whose data ends with the address.
        std::memcpy(frame + 4, bytes, layout->leading_bytes - 4);
    }
    // The parity covers all bytes before the last three, so it can be computed only once the
    // address and message field are in place.
    const std::size_t data_length = layout->frame_length - 3;
    const std::uint32_t parity =
        libdecode::mode_s_parity(std::span<const std::uint8_t>(frame, data_length));
    // Formats without an announced address carry it XORed onto the parity, so the same XOR
    // restores the original field.
    put24(frame + data_length, layout->announced ? parity : parity ^ address);
    // As the receiver input hands such frames over: the address recovered from the parity.
    message.address = layout->announced ? 0 : address;
    return true;
}

}  // namespace

const char* describe(RawReadStatus status) {
    switch (status) {
        case RawReadStatus::Ok:
            return "ok";
        case RawReadStatus::EndOfInput:
            return "end of input";
        case RawReadStatus::Truncated:
            return "truncated chunk";
        case RawReadStatus::BadFlags:
            return "unknown chunk flags";
        case RawReadStatus::PayloadTooLong:
            return "payload length beyond the format's limit";
        case RawReadStatus::DecompressionFailed:
            return "payload does not decompress";
        case RawReadStatus::MalformedPayload:
            return "records do not match the chunk header";
    }
    // Reached only by a value outside the enumeration.
    return "unknown status";
}

RawReader::RawReader() : RawReader(raw_dictionary::Dictionary()) {}

// The output buffer is allocated once at the plain payload limit and reused, which also caps what
// a chunk may decompress to.
RawReader::RawReader(std::span<const std::byte> dictionary)
    : m_decompressor(dictionary), m_decompressed(kMaxPlainPayload) {}

// Decodes one chunk from the front of bytes. consumed is set only on Ok, so the caller must not
// advance by it after another status. After MalformedPayload, chunk.frames may hold the records
// decoded before the bad one.
RawReadStatus RawReader::read(std::span<const std::uint8_t> bytes, RawChunk& chunk,
                              std::size_t& consumed) {
    // The view may still point into the bytes of an earlier call, so it is dropped first.
    m_plain = {};
    chunk.frames.clear();
    if (bytes.empty()) {
        return RawReadStatus::EndOfInput;
    }
    if (bytes.size() < kChunkHeaderSize) {
        return RawReadStatus::Truncated;
    }
    chunk.header = parse_chunk_header(bytes.first<kChunkHeaderSize>());
    const ChunkHeader& header = chunk.header;
    if (!valid_flags(header.flags)) {
        return RawReadStatus::BadFlags;
    }
    // Tested before the bytes at hand, so an excessive length is reported as such and not as a
    // truncated chunk.
    if (header.length > kMaxStoredPayload) {
        return RawReadStatus::PayloadTooLong;
    }
    // The size check above keeps this subtraction from wrapping.
    if (bytes.size() - kChunkHeaderSize < header.length) {
        return RawReadStatus::Truncated;
    }
    const RawReadStatus status =
        read_payload(header, bytes.subspan(kChunkHeaderSize, header.length));
    if (status != RawReadStatus::Ok) {
        return status;
    }
    const RawReadStatus decoded = decode_records(header, chunk);
    if (decoded == RawReadStatus::Ok) {
        consumed = kChunkHeaderSize + header.length;
    }
    return decoded;
}

// Collects one chunk from the stream and leaves the checks to the span overload.
RawReadStatus RawReader::read(std::istream& in, RawChunk& chunk) {
    m_stream_bytes.resize(kChunkHeaderSize);
    in.read(reinterpret_cast<char*>(m_stream_bytes.data()), kChunkHeaderSize);
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got < kChunkHeaderSize) {
        chunk.frames.clear();
        // Nothing read means the input ended between chunks; one to six bytes mean it broke off
        // inside a header.
        return got == 0 ? RawReadStatus::EndOfInput : RawReadStatus::Truncated;
    }
    const ChunkHeader header =
        parse_chunk_header(std::span(m_stream_bytes).first<kChunkHeaderSize>());
    // Checked before the payload buffer grows to the length the header claims.
    if (header.length <= kMaxStoredPayload) {
        m_stream_bytes.resize(kChunkHeaderSize + header.length);
        in.read(reinterpret_cast<char*>(m_stream_bytes.data() + kChunkHeaderSize), header.length);
        // Cut to what really arrived, so that a short payload shows up as Truncated instead of
        // being decoded with zero bytes at its end.
        m_stream_bytes.resize(kChunkHeaderSize + static_cast<std::size_t>(in.gcount()));
    }
    std::size_t consumed = 0;
    // The count of used bytes is not needed, since the stream has already moved past them.
    return read(m_stream_bytes, chunk, consumed);
}

RawReadStatus RawReader::read_payload(const ChunkHeader& header,
                                      std::span<const std::uint8_t> payload) {
    // A plain payload is viewed in place, so m_plain then depends on the caller's bytes; otherwise
    // it points into m_decompressed until the next chunk overwrites it.
    if (header.flags & chunk_flag::kStoredPlain) {
        m_plain = payload;
        return RawReadStatus::Ok;
    }
    std::size_t size = 0;
    if (!m_decompressor.decompress_to_span(
            std::as_bytes(payload), std::as_writable_bytes(std::span(m_decompressed)), size)) {
        return RawReadStatus::DecompressionFailed;
    }
    m_plain = std::span(m_decompressed).first(size);
    return RawReadStatus::Ok;
}

// A record is a timestamp delta, an optional signal level and a body, and a bitmap byte goes
// before each group of up to eight. The chunk is accepted only if the header's count of records
// uses up the payload exactly.
RawReadStatus RawReader::decode_records(const ChunkHeader& header, RawChunk& chunk) const {
    Cursor cursor(m_plain);
    // Starts empty for each chunk, as numbers are valid only within one.
    std::vector<std::uint32_t> addresses;
    addresses.reserve(kMaxAddressesPerChunk);
    chunk.frames.reserve(header.count);
    std::uint8_t bitmap = 0;
    std::uint64_t timestamp = 0;
    for (unsigned index = 0; index < header.count; ++index) {
        if (index % 8 == 0 && !cursor.take_one(bitmap)) {
            return RawReadStatus::MalformedPayload;
        }
        RawFrame frame;
        std::uint64_t delta = 0;
        if (!cursor.take_timestamp_delta(delta)) {
            return RawReadStatus::MalformedPayload;
        }
        // The sum starts from zero, so the first delta is the full timestamp: deltas 1000, 5 and 0
        // give 1000, 1005 and 1005.
        timestamp += delta;
        frame.timestamp = timestamp;
        set_timestamp(frame.message, header.flags, timestamp);
        if ((header.flags & chunk_flag::kSignalLevel) &&
            !cursor.take_one(frame.message.signal_level)) {
            return RawReadStatus::MalformedPayload;
        }
        // The lowest bit belongs to the first record of the group: record 10 uses bit 2 of the
        // second bitmap byte.
        const bool is_new = (bitmap >> (index % 8)) & 1;
        if (!read_body(cursor, is_new, addresses, frame.message)) {
            return RawReadStatus::MalformedPayload;
        }
        chunk.frames.push_back(frame);
    }
    // Left-over bytes mean that count and payload disagree. A count of 0 with an empty payload is
    // valid and gives no frames.
    return cursor.at_end() ? RawReadStatus::Ok : RawReadStatus::MalformedPayload;
}

}  // namespace kivo::decoder::raw_writer
