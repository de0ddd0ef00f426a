// The MLAT wire messages: their fields at their offsets, server answers and batch records.

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include <sbs1tcp/mlat/mlat_messages.h>
#include <test_support/frame_from_hex.h>

namespace {

using namespace kivo::decoder::mlat;
using kivo::decoder::mlat_message_sync_offer;

// The result is dereferenced without a test, so the caller must pass an offset that lies within
// the packet.
std::uint32_t u32(const sPacket& p, std::size_t at) {
    return *p.readU32(at);
}

// The low word comes first. The high word is widened to 64 bits before the shift, since shifting a
// 32-bit value by 32 is undefined.
std::uint64_t u64(const sPacket& p, std::size_t at) {
    return u32(p, at) | (std::uint64_t{u32(p, at + 4)} << 32);
}

// A received packet of the given type, id and payload.
sPacket received(std::uint8_t type, std::uint8_t id, const std::vector<std::uint8_t>& payload,
                 std::optional<std::uint16_t> length = std::nullopt) {
    // The length field follows the payload size unless the caller gives another. The copy itself
    // has no bound, so the payload must fit into the packet's array.
    sPacket p;
    p.setType(type);
    p.setId(id);
    p.setLength(length.value_or(static_cast<std::uint16_t>(payload.size())));
    std::memcpy(p.payload.data(), payload.data(), payload.size());
    return p;
}

// Lays the values out low byte first, whatever the host's byte order: 0x12345678 becomes 78 56 34
// 12.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (const std::uint32_t v : values) {
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    return out;
}

// The message starts zeroed, so a short frame of 7 bytes leaves the rest of the frame array at
// zero. The hex must not be longer than that array.
kivo::libdecode::ModeSMessage frame(const char* hex, std::uint32_t tods, std::uint32_t ns) {
    kivo::libdecode::ModeSMessage m{};
    const auto bytes = kivo::libdecode::testing::bytes_from_hex(hex);
    std::memcpy(m.frame, bytes.data(), bytes.size());
    m.seconds_of_day = tods;
    m.nanoseconds = ns;
    return m;
}

TEST(MlatMessages, RegistrationFieldsSitAtTheirOffsets) {
    Registration r;
    r.latitude = 51.5f;
    r.longitude = -0.25f;
    r.altitude = -12.9;                 // truncated toward zero
    r.nickname = std::string(40, 'n');  // cut to 31 and terminated
    r.mac = "00:11:22:33:44:55";
    r.volunteer = true;
    r.force_timesync = true;
    sPacket p;
    // Filled with a pattern that is not zero, so that a byte the writer should clear but leaves
    // alone shows up in the checks of padding and terminators.
    p.payload.fill(0xEE);
    write_registration(p, r);
    EXPECT_EQ(p.type(), 67);
    EXPECT_EQ(p.id(), 11);
    ASSERT_EQ(p.length(), 72);
    EXPECT_EQ(u32(p, 0), std::bit_cast<std::uint32_t>(51.5f));
    EXPECT_EQ(u32(p, 4), std::bit_cast<std::uint32_t>(-0.25f));
    EXPECT_EQ(*p.readI32(8), -12);
    EXPECT_EQ(u32(p, 12), 0u);
    // The string is built up to the first zero byte, so this also proves that nothing ends the
    // name early. The field covers bytes 16 to 47: 31 characters and the terminator.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.payload[16])), std::string(31, 'n'));
    EXPECT_EQ(p.payload[47], 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p.payload[48])), r.mac);
    // The MAC field is 20 bytes from 48, of which the address text uses 17; bytes 65, 66 and 67
    // remain to be cleared.
    for (std::size_t i = 48 + 17; i < 68; ++i) {
        EXPECT_EQ(p.payload[i], 0) << "MAC padding at " << i;
    }
    // Three of the four bytes are 1 although the test sets just two flags, so one of them is on
    // without being asked for.
    EXPECT_EQ(
        (std::vector<std::uint8_t>{p.payload[68], p.payload[69], p.payload[70], p.payload[71]}),
        (std::vector<std::uint8_t>{1, 1, 1, 0}));
}

TEST(MlatMessages, OfferIs32BytesWithItsDoubleAtOffset4) {
    // One more than fits: 40 offers of 32 bytes make the 1280 expected below, and the 41st must be
    // left out rather than overrun the message.
    std::vector<mlat_message_sync_offer> offers(41);
    offers[0] = {.address = 0x4840D6,
                 .lat = 52.25,
                 .lon = -3.5,
                 .altitude = 38000,
                 .gnss_altitude = 38450,
                 .gnss_baro_difference = -450,
                 .baro_setting = 1013};
    offers[1].address = 0xABCDEF;
    sPacket p;
    write_reference_offers(p, offers);
    EXPECT_EQ(p.type(), 74);
    EXPECT_EQ(p.id(), 1);
    EXPECT_EQ(p.length(), 1280) << "40 offers at most";
    EXPECT_EQ(u32(p, 0), 0x4840D6u);
    // A double at offset 4 is not aligned to 8. A plain structure would commonly be padded to put
    // it at 8, so this check guards the packed layout that the wire needs.
    EXPECT_EQ(u64(p, 4), std::bit_cast<std::uint64_t>(52.25));
    EXPECT_EQ(u64(p, 12), std::bit_cast<std::uint64_t>(-3.5));
    EXPECT_EQ(*p.readI32(20), 38000);
    EXPECT_EQ(*p.readI32(24), 38450);
    // Read low byte first: 65536 - 450 is 65086, or 0xFE3E.
    EXPECT_EQ(p.payload[28] | (p.payload[29] << 8), 0xFE3E) << "-450 as int16";
    EXPECT_EQ(p.payload[30] | (p.payload[31] << 8), 1013);
    EXPECT_EQ(u32(p, 32), 0xABCDEFu) << "the second offer follows at 32";
}

TEST(MlatMessages, RequestAndLocalListCountTheirEntries) {
    // Address i + 1 stands at index i, so the value read at an offset tells which entry landed
    // there.
    std::vector<std::uint32_t> addresses(300);
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        addresses[i] = static_cast<std::uint32_t>(i + 1);
    }
    sPacket request;
    write_reference_request(request, addresses);
    EXPECT_EQ(request.id(), 0);
    // A count word and 255 addresses: 4 + 255 * 4 = 1024. The last address therefore starts at
    // 1020, and the count tells the shortened number, not the 300 given.
    EXPECT_EQ(request.length(), 1024) << "255 addresses at most";
    EXPECT_EQ(u32(request, 0), 255u);
    EXPECT_EQ(u32(request, 4), 1u);
    EXPECT_EQ(u32(request, 1020), 255u);

    sPacket empty;
    write_reference_request(empty, {});
    // An empty request still carries its count word, with the value 0.
    EXPECT_EQ(empty.length(), 4);
    EXPECT_EQ(u32(empty, 0), 0u);

    sPacket list;
    // Unlike the request this list has no count in front: 325 * 4 is the whole 1300 bytes, and the
    // receiver takes the number from the length.
    write_local_list(list, std::vector<std::uint32_t>(400, 7));
    EXPECT_EQ(list.type(), 64);
    EXPECT_EQ(list.length(), 1300) << "325 entries at most";

    struct Row {
        std::uint32_t address;
        bool recent;
        std::uint8_t nic;
        std::uint32_t entry;
    };
    const Row rows[] = {
        {0xABCDEF, false, 9, 0x00ABCDEF},    // NIC only with a recent position
        {0xABCDEF, true, 9, 0x89ABCDEF},     // bit 31 and NIC in 24-27
        {0xABCDEF, true, 0x1B, 0x8BABCDEF},  // low 4 bits of NIC only
        {0x01ABCDEF, true, 0, 0x80ABCDEF},   // flag bits of the address dropped
    };
    for (const auto& row : rows) {
        EXPECT_EQ(local_list_entry(row.address, row.recent, row.nic), row.entry) << row.nic;
    }
}

TEST(MlatMessages, ServerAnswersAreReadWithinTheirPayload) {
    // The payload holds just the session id; the two flags come from the packet's id byte, where 3
    // turns both on.
    const auto answer = read_registration_answer(received(5, 3, words({0x12345678})));
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->time_sync);
    EXPECT_TRUE(answer->adsb_verify);
    EXPECT_EQ(answer->session, 0x12345678u);
    EXPECT_FALSE(read_registration_answer(received(5, 1, {1, 2, 3}))) << "no session id";
    EXPECT_FALSE(read_registration_answer(received(0, 1, words({1})))) << "another type";

    // 1400 bytes of payload, more than the reader takes. Each address equals its index, so a last
    // element of 324 shows that the front of the list was kept.
    std::vector<std::uint8_t> full;
    for (std::uint32_t i = 0; i < 350; ++i) {
        const auto w = words({i});
        full.insert(full.end(), w.begin(), w.end());
    }
    const auto approved = read_approved_list(received(64, 0, full));
    ASSERT_TRUE(approved);
    EXPECT_EQ(approved->size(), 325u) << "a full payload approves its first 325 only";
    EXPECT_EQ(approved->back(), 324u);
    // Too few bytes for one address still give a list, an empty one. The reference answer below
    // differs: with no address to give it returns nothing at all.
    EXPECT_EQ(read_approved_list(received(64, 0, {1, 2, 3}))->size(), 0u);

    struct Row {
        const char* what;
        sPacket packet;
        std::vector<std::uint32_t> addresses;  // empty: no answer
    };
    // The count in the first word is the sender's claim and is bounded by what the payload holds:
    // 1000 with a single address behind it yields one address.
    const Row rows[] = {
        {"two addresses", received(74, 3, words({2, 0xA, 0xB})), {0xA, 0xB}},
        {"count beyond the payload", received(74, 3, words({1000, 0xA})), {0xA}},
        {"count 0", received(74, 3, words({0, 0xA})), {}},
        {"count without addresses", received(74, 3, words({5})), {}},
        {"shorter than a count", received(74, 3, {1, 0}), {}},
        {"an offer, not an answer", received(74, 1, words({1, 0xA})), {}},
    };
    for (const auto& row : rows) {
        const auto got = read_reference_answer(row.packet);
        if (row.addresses.empty()) {
            EXPECT_FALSE(got) << row.what;
        } else {
            ASSERT_TRUE(got) << row.what;
            EXPECT_EQ(got->addresses, row.addresses) << row.what;
        }
    }

    // 0xFFFFFFFB is 2^32 - 5, which is -5 when the word is read as signed.
    EXPECT_EQ(read_timestamp_error(received(72, 0, words({0xFFFFFFFB}))), -5);
    EXPECT_FALSE(read_timestamp_error(received(72, 0, {1})));
}

TEST(MlatMessages, ServerSwitchNeedsATerminatedHostAPortAndAValidity) {
    auto build = [](const std::string& host, std::uint16_t port, std::uint32_t validity,
                    std::size_t length) {
        // The fields are written into a buffer of at least 136 bytes and cut to `length` only at
        // the end. That keeps the writes in bounds for the 135-byte row, which loses the last byte
        // of the validity at 132 to 135.
        std::vector<std::uint8_t> payload(std::max<std::size_t>(length, 136), 0);
        // At most 128 bytes are copied, so a host of 128 characters fills the field and leaves no
        // zero in it, while one of 127 keeps a terminator.
        std::memcpy(payload.data(), host.data(), std::min<std::size_t>(host.size(), 128));
        payload[128] = static_cast<std::uint8_t>(port);
        payload[129] = static_cast<std::uint8_t>(port >> 8);
        const auto v = words({validity});
        std::copy(v.begin(), v.end(), payload.begin() + 132);
        payload.resize(length);
        return received(75, 0, payload);
    };
    struct Row {
        const char* what;
        sPacket packet;
        bool valid;
    };
    const Row rows[] = {
        {"valid", build("mlat2.example", 19789, 60, 136), true},
        {"longer payload", build("mlat2.example", 19789, 60, 200), true},
        {"135 bytes", build("mlat2.example", 19789, 60, 135), false},
        {"port 0", build("mlat2.example", 0, 60, 136), false},
        {"empty host", build("", 19789, 60, 136), false},
        {"validity 0", build("mlat2.example", 19789, 0, 136), false},
        {"no terminator in 128 bytes", build(std::string(128, 'h'), 19789, 60, 136), false},
        {"127 characters", build(std::string(127, 'h'), 19789, 60, 136), true},
    };
    for (const auto& row : rows) {
        const auto got = read_server_switch(row.packet);
        EXPECT_EQ(got.has_value(), row.valid) << row.what;
    }
    const auto s = read_server_switch(rows[0].packet);
    EXPECT_EQ(s->host, "mlat2.example");
    EXPECT_EQ(s->port, 19789);
    EXPECT_EQ(s->validity_seconds, 60u);
}

TEST(MlatMessages, BatchRecordsCarryTimeFrameAddressAndOffset) {
    // The lengths follow from 8 bytes of count and base time, 12 for a short record and 20 for a
    // long one: 8 + 12 = 20, then 20 + 20 = 40.
    FrameBatch batch;
    const auto df11 = frame("5D4840D6C8D9E2", 1000, 123456789);
    const auto df17 = frame("8D4840D6202CC371C32CE0576098", 1003, 999999999);
    EXPECT_TRUE(batch.add(df11, 0x4840D6, true));
    EXPECT_EQ(batch.length(), 20) << "one short frame";
    EXPECT_TRUE(batch.add(df17, 0x4840D6, true));
    EXPECT_EQ(batch.length(), 40);
    const sPacket& p = batch.seal();
    EXPECT_EQ(p.type(), 71);
    EXPECT_EQ(p.length(), 40);
    // The header: the number of records at 0, then the second of the first frame, from which the
    // offset byte of each record counts.
    EXPECT_EQ(u32(p, 0), 2u);
    EXPECT_EQ(u32(p, 4), 1000u);
    // Short record: no flag bits even for a sync candidate; address big-endian; offset 0.
    EXPECT_EQ(u32(p, 8), 123456789u);
    // Four frame bytes are kept and the address takes the place of the last three, so C8 D9 E2 of
    // the frame does not appear.
    EXPECT_EQ((std::vector<std::uint8_t>(p.payload.begin() + 12, p.payload.begin() + 20)),
              (std::vector<std::uint8_t>{0x5D, 0x48, 0x40, 0xD6, 0x48, 0x40, 0xD6, 0}));
    // Long record: bit 31, bit 30 for the sync candidate, 11 frame bytes, address, offset 3.
    EXPECT_EQ(u32(p, 20), 0xC0000000u | 999999999u);
    EXPECT_EQ(p.payload[24], 0x8D);
    EXPECT_EQ(p.payload[34], 0xE0);
    // The offset is 1003 - 1000 = 3. It is byte 38, one before the record's end at 39, whereas in
    // a short record it is the last byte.
    EXPECT_EQ((std::vector<std::uint8_t>(p.payload.begin() + 35, p.payload.begin() + 39)),
              (std::vector<std::uint8_t>{0x48, 0x40, 0xD6, 3}));

    FrameBatch single;
    single.add(df17, 0x4840D6, false);
    EXPECT_EQ(single.length(), 28) << "one long frame";
    EXPECT_EQ(u32(single.seal(), 8), 0x80000000u | 999999999u) << "no sync bit";
}

TEST(MlatMessages, BatchRefusesAFrameWhoseSecondDoesNotFit) {
    struct Row {
        const char* what;
        std::uint32_t second;
        bool fits;
    };
    // The base is 86000, the second of the first frame. A frame may lie behind the newest one, as
    // 86000 does after 86001, but not behind the base, since an offset cannot be negative.
    const Row rows[] = {
        {"250 s past the base", 86000 + 250, true},
        {"251 s past the base", 86000 + 251, false},
        {"behind the base, within the batch's seconds", 86000, true},
        {"one second before the base", 86000 - 1, false},
        {"the day wrapped", 5, false},
    };
    for (const auto& row : rows) {
        FrameBatch batch;
        batch.add(frame("5D4840D6C8D9E2", 86000, 0), 0x4840D6, false);
        batch.add(frame("5D4840D6C8D9E2", 86001, 0), 0x4840D6, false);
        EXPECT_EQ(batch.add(frame("5D4840D6C8D9E2", row.second, 0), 0x4840D6, false), row.fits)
            << row.what;
        // A refusal must leave the batch as it was, so that it can still be sent: two short
        // records make 8 + 2 * 12 = 32 bytes, and an accepted third makes 44.
        EXPECT_EQ(batch.base_time(), 86000u) << row.what;
        EXPECT_EQ(batch.count(), row.fits ? 3u : 2u) << row.what;
        EXPECT_EQ(batch.length(), row.fits ? 44 : 32) << row.what;
    }
    // With no frame there is no base to compare with, so the first frame sets it. This is how a
    // second that was refused above finds its place in a new batch.
    FrameBatch empty;
    EXPECT_TRUE(empty.add(frame("5D4840D6C8D9E2", 5, 0), 0x4840D6, false))
        << "starts at any second";
    EXPECT_EQ(empty.base_time(), 5u);
}

}  // namespace
