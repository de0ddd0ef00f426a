// Appends frames to the open raw chunk's payload.

#include "sbs1tcp/raw_format/chunk_payload.h"

#include <cstring>

#include "sbs1tcp/raw_format/chunk_format.h"

namespace kivo::decoder::raw_writer::detail {

// Appends the parts of a frame record to a preallocated buffer, with m_size as the shared write
// position. Addresses already numbered in the chunk shrink to one byte, and parity is left out
// because the reader computes it again. Room is checked by assertions only, so the caller must
// make sure that the record fits.
void ChunkPayload::write_timestamp(std::uint64_t delta) {
    // Ten bytes is the longest delta: nine groups of seven bits carry 63 bits, and the tenth
    // carries the last one.
    assert(m_size + 10 <= m_bytes.size());
    m_size += encode_timestamp_delta(delta, &m_bytes[m_size]);
}

void ChunkPayload::write_n(const std::uint8_t* bytes, std::size_t count) {
    assert(m_size + count <= m_bytes.size());
    std::memcpy(&m_bytes[m_size], bytes, count);
    m_size += count;
}

void ChunkPayload::write_addr(std::uint32_t address) {
    write_one(static_cast<std::uint8_t>(address >> 16));
    write_one(static_cast<std::uint8_t>(address >> 8));
    write_one(static_cast<std::uint8_t>(address));
}

void ChunkPayload::write_address_or_number(std::uint32_t address, Icao24LookUpTable::Entry entry) {
    if (entry.is_new) {
        write_addr(address);
    } else {
        write_one(entry.number);
    }
}

// Body sizes for a new and a known address: 7 and 5 bytes for DF 0, 4 and 5; 14 and 12 for DF 16,
// 20 and 21; 4 and 2 for DF 11; 11 and 9 for DF 17 and 18. The body does not say which form it
// has; the reader takes that from the record's bitmap bit.
void ChunkPayload::write_frame_body(const libdecode::ModeSMessage& message, std::uint32_t address,
                                    Icao24LookUpTable::Entry entry) {
    const std::uint8_t* frame = message.frame;
    switch (message.get_df()) {
        case 0:
        case 4:
        case 5:
            // The address takes the place of the address/parity field.
            write_n(frame, 4);
            write_address_or_number(address, entry);
            break;
        case 16:
        case 20:
        case 21:
            write_n(frame, 11);
            write_address_or_number(address, entry);
            break;
        case 11:
            // The announced address is in bytes 1 to 3.
            if (entry.is_new) {
                write_n(frame, 4);
            } else {
                write_one(frame[0]);
                write_one(entry.number);
            }
            break;
        case 17:
        case 18:
            if (entry.is_new) {
                write_n(frame, 11);
            } else {
                write_one(frame[0]);
                write_one(entry.number);
                // Bytes 4 to 10 are the message field; the address before it is replaced by the
                // number, and the parity after it is dropped.
                write_n(frame + 4, 7);
            }
            break;
        default:
            assert(!"the writer only passes stored formats");
            break;
    }
}

}  // namespace kivo::decoder::raw_writer::detail
