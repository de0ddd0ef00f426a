// Merges, stores and loads the compact record of enhanced-surveillance values.

#include "libdecode/extended_mode_s.h"

#include <type_traits>

namespace kivo::libdecode {

namespace {

using Record = sExtendedModeS;

// Two of the byte slots carry their own presence flag in bit 7, which lets a value of 0 be told
// from no value.
constexpr std::uint8_t kPresentBit = 0x80;
constexpr std::uint8_t kValueBits = 0x7f;
// The flags byte is shared: these low four bits are merged as one slot, while bit 6 belongs to the
// angle.
constexpr std::uint8_t kFlags0x1000Bits = 0x0f;
constexpr std::uint8_t kAngleNinthBit = 0x40;
constexpr unsigned kDegreesInCircle = 360;

// Walks the record format: the slots the mask names, in record order. `io` moves each slot's
// bytes (its operator() returns false to stop) and supplies the extension word, which can add
// mask bits. Shared by store() and load(), so the two cannot drift apart.
template <typename RecordRef, typename Io>
bool walk_record(RecordRef& record, std::uint32_t& mask, Io& io) {
    // The pointer types follow RecordRef, so one table serves the const record of store() and the
    // writable one of load(). Each slot sets exactly one of the two pointers, and that choice
    // selects the io overload.
    struct Slot {
        std::uint32_t bit;
        decltype(&record.word_0x1) word;
        decltype(&record.byte_0x20) byte;
    };
    // The order of this table is the byte order of the stored record, so reordering it makes
    // existing records unreadable. The pair uses two slots with one bit, so its bytes travel
    // together. The flags byte also moves with kExtension because it holds the ninth bit of the
    // angle.
    const Slot slots[] = {
        {Record::kWord0x1, &record.word_0x1, nullptr},
        {Record::kWord0x2, &record.word_0x2, nullptr},
        {Record::kWord0x4, &record.word_0x4, nullptr},
        {Record::kWord0x8, &record.word_0x8, nullptr},
        {Record::kWord0x10, &record.word_0x10, nullptr},
        {Record::kByte0x20, nullptr, &record.byte_0x20},
        {Record::kByte0x4000, nullptr, &record.byte_0x4000},
        {Record::kWord0x100, &record.word_0x100, nullptr},
        {Record::kByte0x200, nullptr, &record.byte_0x200},
        {Record::kWord0x400, &record.word_0x400, nullptr},
        {Record::kPair0x800, nullptr, &record.pair_0x800[0]},
        {Record::kPair0x800, nullptr, &record.pair_0x800[1]},
        {Record::kExtension | Record::kFlags0x1000 | Record::kByte0x200, nullptr, &record.flags},
        {Record::kWord0x2000, &record.word_0x2000, nullptr},
    };
    const Slot extension_slots[] = {
        {Record::kByte0x10000, nullptr, &record.byte_0x10000},
        {Record::kByte0x20000, nullptr, &record.byte_0x20000},
        {Record::kAngle, nullptr, &record.angle},
    };
    // The mask is captured by reference so that bits added by the extension word are seen when the
    // extension slots are walked. A slot that is not named takes no bytes and counts as success.
    const auto move = [&io, &mask](const Slot& slot) {
        if ((mask & slot.bit) == 0) {
            return true;
        }
        return slot.word != nullptr ? io(*slot.word) : io(*slot.byte);
    };
    for (const Slot& slot : slots) {
        if (!move(slot)) {
            return false;
        }
    }
    // Without kExtension the high mask bits are ignored, so a caller that wants the angle or
    // another extension slot must set kExtension too.
    if ((mask & Record::kExtension) == 0) {
        return true;
    }
    if (!io.extension(mask)) {
        return false;
    }
    for (const Slot& slot : extension_slots) {
        if (!move(slot)) {
            return false;
        }
    }
    return true;
}

// Does no bounds checking; store() must check the capacity before using it. Words go out low byte
// first, whatever the machine's byte order.
class Writer {
public:
    explicit Writer(unsigned char* out) : m_out(out) {}

    bool operator()(std::uint16_t value) {
        *m_out++ = static_cast<unsigned char>(value & 0xff);
        *m_out++ = static_cast<unsigned char>(value >> 8);
        return true;
    }
    bool operator()(std::uint8_t value) {
        *m_out++ = value;
        return true;
    }
    bool extension(std::uint32_t& mask) { return (*this)(static_cast<std::uint16_t>(mask >> 16)); }

    unsigned char* position() const { return m_out; }

private:
    unsigned char* m_out;
};

// Checks the remaining size before each read. A read that fails leaves both the value and the
// position unchanged.
class Reader {
public:
    Reader(const unsigned char* in, unsigned size) : m_in(in), m_left(size) {}

    bool operator()(std::uint16_t& value) {
        if (m_left < 2) {
            return false;
        }
        value = static_cast<std::uint16_t>(m_in[0] | m_in[1] << 8);
        advance(2);
        return true;
    }
    bool operator()(std::uint8_t& value) {
        if (m_left < 1) {
            return false;
        }
        value = m_in[0];
        advance(1);
        return true;
    }
    bool extension(std::uint32_t& mask) {
        std::uint16_t high = 0;
        if (!(*this)(high)) {
            return false;
        }
        // The stored word is the high half of the mask, so 0x0004 adds bit 0x40000 and the
        // matching extension slot is then read.
        mask |= std::uint32_t{high} << 16;
        return true;
    }

    // The argument must be the size given to the constructor, as the reader keeps only what is
    // left.
    unsigned consumed(unsigned size) const { return size - m_left; }

private:
    void advance(unsigned bytes) {
        m_in += bytes;
        m_left -= bytes;
    }

    const unsigned char* m_in;
    unsigned m_left;
};

// A bit-7 value byte as a comparable value; -1 when the byte says "not present", so a present
// value of 0 still counts as news.
int present_value(std::uint8_t byte) {
    return (byte & kPresentBit) != 0 ? byte & kValueBits : -1;
}

}  // namespace

// The code takes nine bits: 0 means no angle, and merge() stores 1 to 360. Code 300 is 0x12c, kept
// as 0x2c in angle plus the ninth bit in flags.
unsigned sExtendedModeS::angle_code() const {
    return angle | ((flags & kAngleNinthBit) != 0 ? 0x100u : 0u);
}

void sExtendedModeS::set_angle_code(unsigned code) {
    angle = static_cast<std::uint8_t>(code & 0xff);
    // Only the ninth bit is touched, because the rest of the byte belongs to other values.
    flags = static_cast<std::uint8_t>((code & 0x100) != 0 ? flags | kAngleNinthBit
                                                          : flags & ~kAngleNinthBit);
}

// Takes over what the other record has to offer and returns the bits of the slots whose value
// changed. The result can serve as a store mask, since changed extension slots also bring
// kExtension with them.
std::uint32_t sExtendedModeS::merge(const sExtendedModeS& other) {
    std::uint32_t result = 0;
    // For these slots zero means nothing to report, so a zero in the other record does not erase a
    // known value.
    const auto plain = [&result](auto& mine, const auto& theirs, std::uint32_t bit) {
        if (theirs != std::remove_cvref_t<decltype(theirs)>{} && theirs != mine) {
            mine = theirs;
            result |= bit;
        }
    };
    plain(word_0x1, other.word_0x1, kWord0x1);
    plain(word_0x2, other.word_0x2, kWord0x2);
    plain(word_0x4, other.word_0x4, kWord0x4);
    plain(word_0x8, other.word_0x8, kWord0x8);
    plain(word_0x10, other.word_0x10, kWord0x10);
    plain(byte_0x20, other.byte_0x20, kByte0x20);
    plain(word_0x100, other.word_0x100, kWord0x100);
    plain(byte_0x200, other.byte_0x200, kByte0x200);
    plain(word_0x400, other.word_0x400, kWord0x400);
    plain(pair_0x800, other.pair_0x800, kPair0x800);

    // Slots whose 0 is a value: taken whenever the other record says it has them.
    const auto announced = [&result, &other](auto& mine, const auto& theirs, std::uint32_t bit) {
        if ((other.mask & bit) == 0) {
            return;
        }
        if (theirs != mine) {
            result |= bit;
        }
        mine = theirs;
    };
    if ((other.mask & kFlags0x1000) != 0) {
        // Only the low four bits come from the other record, which keeps this record's angle bit:
        // flags 0x45 merged with 0x0a gives 0x4a.
        const auto merged = static_cast<std::uint8_t>((flags & ~kFlags0x1000Bits) |
                                                      (other.flags & kFlags0x1000Bits));
        announced(flags, merged, kFlags0x1000);
        mask |= kFlags0x1000;
    }
    announced(byte_0x4000, other.byte_0x4000, kByte0x4000);
    announced(word_0x2000, other.word_0x2000, kWord0x2000);

    const auto flagged = [&result](std::uint8_t& mine, std::uint8_t theirs, std::uint32_t bit) {
        if ((theirs & kPresentBit) != 0 && present_value(theirs) != present_value(mine)) {
            mine = theirs;
            result |= bit | kExtension;
        }
    };
    flagged(byte_0x10000, other.byte_0x10000, kByte0x10000);
    flagged(byte_0x20000, other.byte_0x20000, kByte0x20000);

    if (const unsigned theirs = other.angle_code(); theirs != 0) {
        // A record without an angle takes any angle, north (code 1) included.
        const unsigned mine = angle_code();
        if (mine == 0 || theirs != mine) {
            // Wraps codes past a full circle back into 1 to 360 without producing 0, which would
            // mean no angle: 361 becomes 1 and 360 stays 360.
            set_angle_code((theirs - 1) % kDegreesInCircle + 1);
            result |= kAngle | kExtension;
            mask |= kExtension;
        }
    }

    // The record's mask holds 16 bits, so changed extension slots show up in it only through
    // kExtension; their own bits are in the returned value.
    mask = static_cast<std::uint16_t>(mask | (result & 0xffff));
    // Copied on every merge, and a change to it is not reported in the result.
    unmasked_byte = other.unmasked_byte;
    return result;
}

unsigned sExtendedModeS::store(unsigned char* out, unsigned store_mask, unsigned capacity) const {
    // Writer cannot stop at the end of the buffer, so the full capacity is required even for a
    // small mask. The longest record is 2 mask bytes, 22 for the main slots and 5 for the
    // extension, 29 in all; a new slot must still fit kStoreCapacity.
    if (out == nullptr || capacity < kStoreCapacity) {
        return 0;
    }
    Writer writer(out);
    writer(static_cast<std::uint16_t>(store_mask & 0xffff));
    std::uint32_t walk_mask = store_mask;
    walk_record(*this, walk_mask, writer);
    return static_cast<unsigned>(writer.position() - out);
}

bool sExtendedModeS::write(std::FILE* file, unsigned store_mask) const {
    unsigned char buffer[kStoreCapacity];
    const unsigned bytes = store(buffer, store_mask, sizeof buffer);
    // A null file or a short write gives false, and a short write may leave part of the record in
    // the file.
    return file != nullptr && bytes != 0 && std::fwrite(buffer, 1, bytes, file) == bytes;
}

// Returns the bytes consumed, 0 when there is no input or not even a mask word, or -1 when the
// record is cut short. After -1 the slots read so far have already been overwritten. The record's
// own mask is not set; loaded_mask tells the caller which slots were named.
int sExtendedModeS::load(const unsigned char* in, unsigned& loaded_mask, unsigned size) {
    if (in == nullptr || size < 2) {
        return 0;
    }
    Reader reader(in, size);
    std::uint16_t low = 0;
    reader(low);
    std::uint32_t walk_mask = low;
    loaded_mask = walk_mask;
    const bool complete = walk_record(*this, walk_mask, reader);
    loaded_mask = walk_mask;
    return complete ? static_cast<int>(reader.consumed(size)) : -1;
}

}  // namespace kivo::libdecode
