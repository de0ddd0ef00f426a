// Encoding and bounds-checked decoding of the MLAT link's packets.

#include <sbs1tcp/mlat/mlat_messages.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kivo::decoder::mlat {

namespace {

// The last field written is the byte at 71, so the length is 72.
constexpr std::size_t kRegistrationLength = 72;
constexpr std::size_t kNicknameField = 32;
constexpr std::size_t kMacField = 20;
// One offer: address 4, latitude 8, longitude 8, two altitudes of 4, and two 16-bit values make 32
// bytes.
constexpr std::size_t kOfferSize = 32;
// The validity word starts at 132 and takes four bytes, hence 136.
constexpr std::size_t kSwitchLength = 136;

void start(sPacket& packet, std::uint8_t type, std::uint8_t id, std::size_t length) {
    packet.setType(type);
    packet.setId(id);
    packet.setLength(static_cast<std::uint16_t>(length));
}

// The low half goes first: 0x1122334455667788 puts 0x55667788 at `at` and 0x11223344 four bytes
// later.
void put_u64(sPacket& packet, std::size_t at, std::uint64_t v) {
    packet.writeU32(at, static_cast<std::uint32_t>(v));
    packet.writeU32(at + 4, static_cast<std::uint32_t>(v >> 32));
}

// A text field: the text cut to leave room for its terminator, the rest zero.
void put_text(sPacket& packet, std::size_t at, std::size_t field, const std::string& text) {
    std::uint8_t* out = packet.payload.data() + at;
    std::memset(out, 0, field);
    // One byte less than the field is copied, so a 40-byte text in a 32-byte field keeps 31 bytes
    // and the zero after them.
    std::memcpy(out, text.data(), std::min(text.size(), field - 1));
}

// Casting a double outside the range of int32 is undefined, so it is clamped first: 123.9 gives
// 123, -5.7 gives -5 and 1e12 gives 2147483647. NaN and infinity become 0.
std::int32_t truncated(double v) {
    if (!std::isfinite(v)) {
        return 0;
    }
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(std::trunc(v), lo, hi));
}

}  // namespace

// Fills a registration of fixed length. Each byte is written, the constant ones at 12, 69 and 71
// too, so nothing from the packet's earlier use goes out.
void write_registration(sPacket& packet, const Registration& r) {
    start(packet, kRegistration, 11, kRegistrationLength);
    // The coordinate travels as its raw 32-bit floating-point pattern, not as a scaled integer.
    packet.writeU32(0, std::bit_cast<std::uint32_t>(r.latitude));
    packet.writeU32(4, std::bit_cast<std::uint32_t>(r.longitude));
    packet.writeI32(8, truncated(r.altitude));
    packet.writeU32(12, 0);
    put_text(packet, 16, kNicknameField, r.nickname);
    put_text(packet, 48, kMacField, r.mac);
    packet.payload[68] = r.volunteer ? 1 : 0;
    packet.payload[69] = 1;
    packet.payload[70] = r.force_timesync ? 1 : 0;
    packet.payload[71] = 0;
}

// Packs an aircraft into one word: address in the low 24 bits, `nic` in bits 24 to 27, bit 31 for
// a recent position. Address 0x4CA123 with nic 8 gives 0x884CA123; without a recent position nic
// is left out and the entry is 0x004CA123.
std::uint32_t local_list_entry(std::uint32_t address, bool recent_position, std::uint8_t nic) {
    std::uint32_t entry = address & 0xFFFFFFu;
    if (recent_position) {
        entry |= 0x80000000u | (static_cast<std::uint32_t>(nic & 0x0F) << 24);
    }
    return entry;
}

// Entries beyond kMaxListed are left out without notice, so the caller should put the important
// ones first.
void write_local_list(sPacket& packet, std::span<const std::uint32_t> entries) {
    const std::size_t n = std::min(entries.size(), kMaxListed);
    start(packet, kAircraftList, 0, 4 * n);
    for (std::size_t i = 0; i < n; ++i) {
        packet.writeU32(4 * i, entries[i]);
    }
}

// Offers lie back to back without a count; the receiver gets the number from the length. Two
// offers make 64 bytes, the second starting at 32.
void write_reference_offers(sPacket& packet, std::span<const mlat_message_sync_offer> offers) {
    const std::size_t n = std::min(offers.size(), kMaxOffers);
    start(packet, kTimeReference, kReferenceOffer, kOfferSize * n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& o = offers[i];
        const std::size_t at = kOfferSize * i;
        packet.writeU32(at, o.address);
        put_u64(packet, at + 4, std::bit_cast<std::uint64_t>(o.lat));
        put_u64(packet, at + 12, std::bit_cast<std::uint64_t>(o.lon));
        packet.writeI32(at + 20, o.altitude);
        packet.writeI32(at + 24, o.gnss_altitude);
        // A negative difference keeps its two's complement bits: -50 is sent as 0xFFCE.
        packet.writeU16(at + 28, static_cast<std::uint16_t>(o.gnss_baro_difference));
        packet.writeU16(at + 30, o.baro_setting);
    }
}

// Unlike the offers, a request begins with its count, so the addresses start at 4: three of them
// make 4 * (3 + 1) = 16 bytes.
void write_reference_request(sPacket& packet, std::span<const std::uint32_t> addresses) {
    const std::size_t n = std::min(addresses.size(), kMaxRequested);
    start(packet, kTimeReference, kReferenceRequest, 4 * (n + 1));
    packet.writeU32(0, static_cast<std::uint32_t>(n));
    for (std::size_t i = 0; i < n; ++i) {
        packet.writeU32(4 * (i + 1), addresses[i]);
    }
}

// The two flags come from the packet's id and the session from its payload: id 3 sets both flags,
// id 2 only adsb_verify. A payload too short for the session is no answer.
std::optional<RegistrationAnswer> read_registration_answer(const sPacket& packet) {
    const auto session = packet.readU32(0);
    if (packet.type() != kRegistrationAnswer || !session) {
        return std::nullopt;
    }
    return RegistrationAnswer{.time_sync = (packet.id() & 1) != 0,
                              .adsb_verify = (packet.id() & 2) != 0,
                              .session = *session};
}

// An empty payload gives an empty list, which differs from nullopt for another packet type. Odd
// bytes at the end are ignored: 10 bytes hold two addresses.
std::optional<std::vector<std::uint32_t>> read_approved_list(const sPacket& packet) {
    if (packet.type() != kAircraftList) {
        return std::nullopt;
    }
    const std::size_t n = std::min(packet.body().size() / 4, kMaxListed);
    std::vector<std::uint32_t> addresses;
    addresses.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // n comes from the body's size, so each of these reads has its four bytes and the optional
        // holds a value.
        addresses.push_back(*packet.readU32(4 * i));
    }
    return addresses;
}

std::optional<mlat_message_sync_request> read_reference_answer(const sPacket& packet) {
    const auto count = packet.readU32(0);
    if (packet.type() != kTimeReference || packet.id() != kReferenceAnswer || !count) {
        return std::nullopt;
    }
    // A count beyond the payload is cut to the addresses that are there.
    const std::size_t held = (packet.body().size() - 4) / 4;
    // The subtraction above cannot wrap, since a count that was read proves at least four bytes. A
    // count of 10 in a 20-byte body gives 4 addresses.
    const std::size_t n = std::min<std::size_t>(*count, held);
    if (n == 0) {
        return std::nullopt;
    }
    mlat_message_sync_request answer;
    answer.addresses.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        answer.addresses.push_back(*packet.readU32(4 * (i + 1)));
    }
    return answer;
}

std::optional<std::int32_t> read_timestamp_error(const sPacket& packet) {
    if (packet.type() != kTimestampError) {
        return std::nullopt;
    }
    return packet.readI32(0);
}

std::optional<ServerSwitch> read_server_switch(const sPacket& packet) {
    const auto body = packet.body();
    // The length is tested before a field is read, as the bytes at 128 to 135 are used without
    // further checks.
    if (packet.type() != kServerSwitch || body.size() < kSwitchLength) {
        return std::nullopt;
    }
    const auto* host = reinterpret_cast<const char*>(body.data());
    const std::size_t host_length = strnlen(host, kHostSize);
    ServerSwitch s;
    // Low byte first: 0x35 followed by 0x75 gives 0x7535, port 30005.
    s.port = static_cast<std::uint16_t>(body[128] | (body[129] << 8));
    s.validity_seconds = *packet.readU32(132);
    // A host without its terminator would be cut to something the server never named.
    if (host_length == 0 || host_length == kHostSize || s.port == 0 || s.validity_seconds == 0) {
        return std::nullopt;
    }
    s.host.assign(host, host_length);
    return s;
}

// Appends a frame as time word, frame bytes, three address bytes and one byte for the second. On
// false nothing was stored, and the caller has to seal and clear the batch before it offers the
// frame again.
bool FrameBatch::add(const kivo::libdecode::ModeSMessage& frame, std::uint32_t address,
                     bool sync_candidate) {
    const bool long_frame = frame.is_long();
    const std::uint16_t record = long_frame ? kLongRecord : kShortRecord;
    // Unsigned: a second before the base (the day wrapped) is far past it too. A batch that
    // nobody sent in time must not outgrow its packet either.
    if (m_count > 0 && (frame.seconds_of_day - m_base > kMaxOffset ||
                        m_length + record > static_cast<int>(sPacket::kMaxPayload))) {
        return false;
    }
    if (m_count == 0) {
        // The first frame sets the base second for the whole batch; the others store only their
        // distance from it. After a base of 86399, a frame at second 0 gives 4294880897 in the
        // check above and is turned away.
        m_base = frame.seconds_of_day;
        m_length = kHeaderLength;
    }
    const std::size_t at = m_length;
    const std::size_t address_at = at + (long_frame ? 15 : 8);
    // Nanoseconds below one second fit in 30 bits, which leaves bit 31 to mark a long frame and
    // bit 30 a sync candidate. For a short frame the sync mark is dropped.
    std::uint32_t time_word = frame.nanoseconds & 0x3FFFFFFFu;
    if (long_frame) {
        time_word |= 0x80000000u | (sync_candidate ? 0x40000000u : 0u);
    }
    m_packet.writeU32(at, time_word);
    std::memcpy(m_packet.payload.data() + at + 4, frame.frame, long_frame ? 11 : 4);
    m_packet.payload[address_at] = static_cast<std::uint8_t>(address >> 16);
    m_packet.payload[address_at + 1] = static_cast<std::uint8_t>(address >> 8);
    m_packet.payload[address_at + 2] = static_cast<std::uint8_t>(address);
    m_packet.payload[address_at + 3] = static_cast<std::uint8_t>(frame.seconds_of_day - m_base);
    m_length = static_cast<std::uint16_t>(m_length + record);
    ++m_count;
    return true;
}

// Writes count and base into the space that add() left free at the front. The packet returned is
// the batch's own, so it must be sent or copied before the batch is filled again.
sPacket& FrameBatch::seal() {
    start(m_packet, kFrameBatch, 0, m_length);
    m_packet.writeU32(0, m_count);
    m_packet.writeU32(4, m_base);
    return m_packet;
}

// The old payload bytes stay; the next frames overwrite them, and seal() sets a length that covers
// only what was added.
void FrameBatch::clear() {
    m_count = 0;
    m_base = 0;
    m_length = kHeaderLength;
}

}  // namespace kivo::decoder::mlat
