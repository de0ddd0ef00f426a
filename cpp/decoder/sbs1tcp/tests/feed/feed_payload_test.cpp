// The AC of the feed payload: position and flags, freshness of single values, and records
// that the decoder itself filled from real frames.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include <bs/bs_context.h>
#include <test_support/frame_from_hex.h>
#include <test_support/full_aircraft_record.h>
#include "libdecode/mode_s.h"
#include "support/feed_record.h"

namespace kivo::decoder::testing {
namespace {

namespace bit = libdecode::aircraft_bit;
using proto::AC;

// Expected bits of the AC flags, combined with OR: an aircraft on the ground without a position
// gives 3.
constexpr std::uint32_t kOnGround = 1;
constexpr std::uint32_t kNoPosition = 2;
constexpr std::uint32_t kGpsValidated = 4;

// A record that knows its position and integrity category but has not marked them as updated. A
// test that wants the position sent must add updated(bit::position) itself.
FeedRecord positioned() {
    FeedRecord record;
    record.aircraft.lat = 52.2572;
    record.aircraft.lon = 3.9194;
    record.aircraft.nic = 8;
    record.known(bit::position).known(bit::nic);
    return record;
}

// Converts one record three times while changing only its updated bits, so any difference in the
// payload comes from what the latest frame brought, not from what the record knows.
TEST(FeedPayload, PositionOnlyWithTheFrameThatBroughtIt) {
    FeedRecord record = positioned();
    record.aircraft.address = 0x80ABCDEF;  // flag bits above the 24-bit address stay
    record.updated(bit::position);
    auto payload = convert(record.aircraft);
    ASSERT_TRUE(payload.has_ac());
    ASSERT_TRUE(payload.has_ems());
    EXPECT_FALSE(payload.has_flight_info());
    EXPECT_FALSE(payload.has_faa());
    EXPECT_EQ(payload.ac().icao24address(), 0x80ABCDEFU);
    // The payload is compared in single precision, hence the F literals; the record's own values
    // are set from doubles.
    EXPECT_FLOAT_EQ(payload.ac().latitude(), 52.2572F);
    EXPECT_FLOAT_EQ(payload.ac().longitude(), 3.9194F);
    EXPECT_EQ(payload.ac().flags(), 0U);
    EXPECT_EQ(payload.ac().nic(), 8U);

    // A later frame without a position: the known position is not repeated.
    record.aircraft.updated = 0;
    payload = convert(record.aircraft);
    EXPECT_FALSE(payload.ac().has_latitude());
    EXPECT_FALSE(payload.ac().has_longitude());
    // The flag describes this payload rather than the record: the position is still known, but it
    // is not in this message.
    EXPECT_EQ(payload.ac().flags(), kNoPosition);
    // The integrity category is held back as well, although it is still marked as known.
    EXPECT_FALSE(payload.ac().has_nic());

    // A frame that brought a new integrity category alone sends it.
    record.updated(bit::nic);
    EXPECT_EQ(convert(record.aircraft).ac().nic(), 8U);
}

TEST(FeedPayload, FlagsAndTimeAreAlwaysSent) {
    const struct {
        const char* what;
        std::uint8_t on_ground, validated, gps;
        // The complete expected value, not a mask, so an extra bit fails the case too.
        std::uint32_t flags;
    } cases[] = {
        {"airborne, system time", 0, 0, 0, kNoPosition},
        {"on the ground", 1, 0, 0, kNoPosition | kOnGround},
        {"GPS-validated timestamp", 0, 1, 1, kNoPosition | kGpsValidated},
        {"validated system time is not GPS", 0, 1, 0, kNoPosition},
        {"uncertain GPS time is not validated", 0, 0, 1, kNoPosition},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        // The test does not mark the ground state as known; the flag is expected from the field
        // alone.
        record.aircraft.on_ground = c.on_ground;
        record.aircraft.timestamp_validated = c.validated;
        record.aircraft.timestamp_gps = c.gps;
        // The milliseconds are cut off, not rounded: 987'654 microseconds must give 987, where
        // rounding would give 988.
        record.aircraft.last_message_time.tv_usec = 987'654;
        const AC ac = convert(record.aircraft).ac();
        ASSERT_TRUE(ac.has_flags()) << c.what;
        EXPECT_EQ(ac.flags(), c.flags) << c.what;
        EXPECT_EQ(ac.timestamp_msec(), 1'700'000'000'987U) << c.what;
        // These two optional fields must be absent, not present with a zero.
        EXPECT_FALSE(ac.has_base_time_offset()) << c.what;
        EXPECT_FALSE(ac.has_mlat_position_num_samples()) << c.what;
    }
}

// Each limit is tested at its last accepted second and one second later, so a change between an
// inclusive and an exclusive comparison shows up.
TEST(FeedPayload, SingleValuesOnlyWhileFresh) {
    const struct {
        const char* what;
        unsigned bit;
        std::int64_t age;
        bool on_ground;
        // Holds a pointer to a has_ method of AC; std::function calls it on the object passed in.
        std::function<bool(const AC&)> present;
        bool sent;
    } cases[] = {
        {"callsign 600 s old", bit::callsign, 600, false, &AC::has_callsign, true},
        {"callsign 601 s old", bit::callsign, 601, false, &AC::has_callsign, false},
        {"track 30 s old", bit::track, 30, false, &AC::has_track, true},
        {"track 31 s old", bit::track, 31, false, &AC::has_track, false},
        {"vertical rate 30 s old", bit::vertical_rate, 30, false, &AC::has_vertical_speed, true},
        {"vertical rate 31 s old", bit::vertical_rate, 31, false, &AC::has_vertical_speed, false},
        {"altitude 30 s old", bit::altitude, 30, false, &AC::has_altitude, true},
        {"altitude 31 s old", bit::altitude, 31, false, &AC::has_altitude, false},
        // The barometric altitude of an aircraft on the ground means nothing.
        {"altitude on the ground", bit::altitude, 0, true, &AC::has_altitude, false},
        {"ground speed 240 s old", bit::ground_speed, 240, false, &AC::has_ground_speed, true},
        {"ground speed 241 s old", bit::ground_speed, 241, false, &AC::has_ground_speed, false},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        // All the values are filled for each case, but only the bit under test is marked as known
        // below. A missing field is then due to its age or the ground state, not to an unset
        // value.
        record.aircraft.callsign = "KLM1023";
        record.aircraft.track = 359.9F;
        record.aircraft.vertical_rate = -1280;
        record.aircraft.altitude = 38'000;
        record.aircraft.on_ground = c.on_ground ? 1 : 0;
        // Ground speed needs a vote of three samples as well as a known value that is not too old.
        // Samples 1 s old win that vote, so the 240 s limit alone decides.
        for (int i = 0; i < 3; ++i) {
            record.aircraft.ground_speed_history.push(420, ns_ago(1));
        }
        record.known(c.bit, c.age);
        EXPECT_EQ(c.present(convert(record.aircraft).ac()), c.sent) << c.what;
    }

    // The values as they go out.
    FeedRecord record;
    record.aircraft.callsign = "KLM1023";
    record.aircraft.track = 359.9F;
    record.aircraft.vertical_rate = -1280;
    // Altitudes below zero are valid and must keep their sign.
    record.aircraft.altitude = -500;
    record.known(bit::callsign).known(bit::track).known(bit::vertical_rate).known(bit::altitude);
    const AC ac = convert(record.aircraft).ac();
    EXPECT_EQ(ac.callsign(), "KLM1023");
    // The fraction is dropped: 359.9 goes out as 359, while rounding would give 360, outside the
    // range 0 to 359.
    EXPECT_EQ(ac.track(), 359U);
    EXPECT_EQ(ac.vertical_speed(), -1280);
    EXPECT_EQ(ac.altitude(), -500);
}

// With UpdatedFields a value that is known and fresh is still left out unless the latest frame set
// it. Here the callsign is only known and the altitude is updated.
TEST(FeedPayload, UpdatedFieldsFlagTakesOnlyWhatTheFrameSet) {
    FeedRecord record;
    record.aircraft.callsign = "KLM1023";
    record.aircraft.altitude = 38'000;
    record.known(bit::callsign).updated(bit::altitude);
    // The clock value has to be given here because the flags argument comes after it.
    const AC ac = convert(record.aircraft, ns_ago(0), ProtoConversionFlags::UpdatedFields).ac();
    EXPECT_FALSE(ac.has_callsign());
    EXPECT_EQ(ac.altitude(), 38'000);
}

// Records the decoder filled: the conversion reads the fields the decoder writes.
TEST(FeedPayload, DecodedFramesBecomeAPayload) {
    // One decoder serves both aircraft below; each decode call gets the record it is to fill.
    libdecode::cModeS decoder(libdecode::BDSGuesserFactory{}.create_bds_guesser());
    // Sets the receive time half a second into the given second, which is where the 500 ms in the
    // expected timestamp comes from.
    const auto frame = [](const char* hex, std::int32_t seconds) {
        auto message = libdecode::testing::frame_from_hex(hex, seconds);
        message.receive_time.tv_usec = 500'000;
        return message;
    };

    // The published airborne position pair of 40621D (52.2572, 3.91937 at 38000 ft), repeated
    // until the decoder publishes the position with its third agreeing fix.
    sAircraft positioned;
    positioned.address = 0x40621D;  // the aircraft table's part
    // Four frames, one a second, in the order odd, even, odd, even. The first has no partner, so
    // the other three give the three fixes, and the even frame at kNow completes the last one.
    for (std::int32_t second = kNow - 3; second <= kNow; ++second) {
        const bool even = (kNow - second) % 2 == 0;
        ASSERT_TRUE(decoder.decode(
            frame(even ? "8D40621D58C382D690C8AC2863A7" : "8D40621D58C386435CC412692AD6", second),
            positioned));
    }
    // The conversion sends a position only with the frame that brought it, so the last frame must
    // be the one that published it. Without this check a failure would look like a fault in the
    // conversion.
    ASSERT_NE(positioned.updated & bit::mask(bit::position), 0U);
    auto payload = convert(positioned);
    EXPECT_EQ(payload.ac().icao24address(), 0x40621DU);
    // The tolerance of 1e-4 degrees covers both the rounding of the expected numbers and the
    // payload's single precision.
    EXPECT_NEAR(payload.ac().latitude(), 52.2572, 1e-4);
    EXPECT_NEAR(payload.ac().longitude(), 3.91937, 1e-4);
    EXPECT_EQ(payload.ac().altitude(), 38'000);
    EXPECT_EQ(payload.ac().flags(), 0U);
    EXPECT_EQ(payload.ac().timestamp_msec(), 1'700'000'000'500U);
    EXPECT_EQ(payload.ems().position_source(), 5U);  // a DF17 position

    // KLM1023's identification, twice to confirm the callsign: category byte 0x20 (type code
    // 4, category 0), sent because it was received.
    sAircraft identified;
    identified.address = 0x4840D6;
    ASSERT_TRUE(decoder.decode(frame("8D4840D6202CC371C32CE0576098", kNow - 1), identified));
    ASSERT_TRUE(decoder.decode(frame("8D4840D6202CC371C32CE0576098", kNow), identified));
    payload = convert(identified);
    EXPECT_EQ(payload.ac().callsign(), "KLM1023");
    EXPECT_EQ(payload.ac().flags(), kNoPosition);
    // The type code sits above the three category bits: 4 * 8 + 0 = 32, or 0x20.
    EXPECT_EQ(payload.ems().aircraft_category(), 0x20U);
}

// The feed's verdict on one payload at `now` (its time source's seconds): sent or outdated.
struct Packed {
    unsigned sent = 0;
    unsigned outdated = 0;
};

// Sends a batch of one payload through a real feed context whose clock stands at `now`, and
// returns how the context counted it. The bytes written are not looked at.
Packed pack(const AC_KIVO_RECEIVER_FRAME_PAYLOAD& payload, std::int64_t now) {
    bs::BSContext::Seams seams;
    // Captures `now` by value, so the clock does not depend on this function's argument.
    seams.time_source = [now] { return now; };
    const auto context = bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, seams);
    int pair[2];
    // A connected pair gives the link a real stream to write to without a network. The far end
    // stays open until after the send, because writing to a closed peer would fail.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    cprotocol link;
    link.assign(pair[0], PROTO_MODE::TCP);
    // The batch maps an address to its payload, so a second payload for the same address would
    // replace the first.
    auto batch = std::make_shared<bs::BSContext::Batch>();
    (*batch)[payload.ac().icao24address()] = payload;
    Packed r;
    // The call needs these two counters as outputs, but the tests do not use them.
    unsigned packets = 0;
    unsigned ignored = 0;
    context->send_pb_structures(link, batch, r.sent, packets, r.outdated, ignored);
    ::close(pair[1]);
    return r;
}

// Receive seconds past 2^31 (2038-01-19T03:14:08Z): the millisecond stamp, the freshness of a
// value and the feed's age limit hold on either side of that second.
TEST(FeedPayload, SecondsPast2038) {
    struct Case {
        const char* what;
        // Unsigned, because 2'147'483'648 no longer fits a signed 32-bit integer.
        std::uint32_t second;
        std::uint64_t msec;
    };
    const Case cases[] = {
        {"just before 2^31", 2'147'483'647u, 2'147'483'647'250u},
        {"at 2^31", 2'147'483'648u, 2'147'483'648'250u},
        {"2^31 + 1000 s", 2'147'484'648u, 2'147'484'648'250u},
    };
    for (const auto& c : cases) {
        sAircraft a;
        a.address = 0x4840D6;
        a.last_message_time.tv_sec = c.second;
        a.last_message_time.tv_usec = 250'000;
        a.altitude = 38000;
        a.valid = bit::mask(bit::altitude);
        // For the case at 2^31 the altitude was set at 2'147'483'618, before the boundary, and the
        // frame came at it. The age must still come out as 30 s, which a signed 32-bit time would
        // break.
        a.update_time[bit::altitude] = c.second - 30;
        // Widening before the multiplication matters: the product is about 2.1e18, far beyond 32
        // bits but within a signed 64-bit integer.
        const std::int64_t clock_ns = std::int64_t{c.second} * 1'000'000'000;
        const auto payload = convert(a, clock_ns);
        EXPECT_EQ(payload.ac().timestamp_msec(), c.msec) << c.what;
        EXPECT_EQ(payload.ac().altitude(), 38000) << c.what << ": 30 s old";
        a.update_time[bit::altitude] = c.second - 31;
        EXPECT_FALSE(convert(a, clock_ns).ac().has_altitude()) << c.what << ": 31 s old";

        // The feed's limit is 15 s.
        const Packed fresh = pack(payload, std::int64_t{c.second} + 15);
        EXPECT_EQ(fresh.sent, 1u) << c.what;
        EXPECT_EQ(fresh.outdated, 0u) << c.what;
        const Packed old = pack(payload, std::int64_t{c.second} + 16);
        // An outdated payload must be counted as such and not as sent.
        EXPECT_EQ(old.sent, 0u) << c.what;
        EXPECT_EQ(old.outdated, 1u) << c.what;
    }
}

// The full record at Schiphol on a GPS-validated frame.
sAircraft busy_record() {
    // Fixed inputs only, because the golden bytes below depend on each of these values.
    sAircraft a = test_support::full_aircraft_record({.address = 0x4840D6,
                                                      .now = 1'700'000'000,
                                                      .lat = 52.3081,
                                                      .lon = 4.7642,
                                                      .altitude = 36'000,
                                                      .gnss_altitude = 36'275,
                                                      .selected_altitude = 36'000});
    a.timestamp_gps = 1;
    return a;
}

// Comparing serialized bytes also catches a field that is present but should be absent, which a
// comparison of single values could miss.
std::string bytes_of(const AC_KIVO_RECEIVER_FRAME_PAYLOAD& payload) {
    return payload.SerializeAsString();
}

// The bytes the service gets are those the conversion gave before payload objects were reused,
// and an object that carried another aircraft's payload builds the same bytes as a fresh one.
TEST(FeedPayload, BytesUnchangedFreshAndIntoAReusedPayload) {
    // Any deliberate change to busy_record() or to what the conversion sends changes these bytes,
    // so they have to be renewed together with it.
    const unsigned char golden[] = {
        0x12, 0x3A, 0x08, 0xD6, 0x81, 0xA1, 0x02, 0x10, 0xA0, 0x99, 0x02, 0x1D, 0x7F, 0x3B, 0x51,
        0x42, 0x25, 0x54, 0x74, 0x98, 0x40, 0x28, 0x7B, 0x30, 0xC6, 0x03, 0x38, 0x80, 0x20, 0x40,
        0x80, 0xFB, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x4A, 0x07, 0x4B, 0x4C, 0x4D,
        0x31, 0x30, 0x32, 0x33, 0x58, 0x04, 0x60, 0xFA, 0xD1, 0x95, 0xFF, 0xBC, 0x31, 0x68, 0x08,
        0x22, 0x50, 0x08, 0x98, 0x02, 0x10, 0xCC, 0x03, 0x18, 0x8C, 0x06, 0x20, 0xA0, 0x99, 0x02,
        0x28, 0xA0, 0x99, 0x02, 0x30, 0x85, 0xFE, 0x01, 0x38, 0xD3, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0xFF, 0x01, 0x48, 0xAD, 0xFA, 0x01, 0x50, 0x08, 0x58, 0xAB, 0x0B, 0x60, 0x05,
        0x68, 0x23, 0x70, 0x78, 0x78, 0x00, 0x80, 0x01, 0x01, 0x88, 0x01, 0x01, 0x90, 0x01, 0x02,
        0x98, 0x01, 0x79, 0xA0, 0x01, 0x78, 0xA0, 0x06, 0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
        0xFF, 0xFF, 0x01, 0xA8, 0x06, 0xF5, 0x07,
    };
    // A fixed clock keeps the freshness checks, and with them the set of fields sent, the same on
    // each run.
    const auto clock = [] { return std::int64_t{kNow} * 1'000'000'000; };
    const sAircraft busy = busy_record();
    const auto fresh = network_utils_convert_sAircraftToProtoPayload(
        busy, ProtoConversionFlags::ValidFields, clock);
    // Built from a range, not as a C string, because the table contains zero bytes that would end
    // the string early.
    EXPECT_EQ(bytes_of(fresh), std::string(std::begin(golden), std::end(golden)));

    // Copies the record out of the temporary FeedRecord, so it can be used after that object is
    // gone.
    const sAircraft sparse = positioned().updated(bit::position).aircraft;
    struct Case {
        const char* what;
        // References to the two records above, which must outlive the table.
        const sAircraft& before;
        const sAircraft& after;
    };
    // Going from busy to sparse shows whether fields of the earlier aircraft linger; the reverse
    // shows whether all fields are filled again in an object that held few.
    const Case cases[] = {
        {"a sparse record after a busy one", busy, sparse},
        {"a busy record after a sparse one", sparse, busy},
        {"the same record again", busy, busy},
    };
    for (const Case& c : cases) {
        AC_KIVO_RECEIVER_FRAME_PAYLOAD reused;
        // The first conversion only leaves contents behind. The second writes into the same object
        // without the test clearing it, so the conversion itself has to remove what does not
        // belong.
        network_utils_convert_sAircraftToProtoPayload(c.before, ProtoConversionFlags::ValidFields,
                                                      reused, clock);
        network_utils_convert_sAircraftToProtoPayload(c.after, ProtoConversionFlags::ValidFields,
                                                      reused, clock);
        // The reference is the overload that returns a new payload, built from the same record,
        // flags and clock, so reuse is the only difference.
        EXPECT_EQ(bytes_of(reused), bytes_of(network_utils_convert_sAircraftToProtoPayload(
                                        c.after, ProtoConversionFlags::ValidFields, clock)))
            << c.what;
    }
}

}  // namespace
}  // namespace kivo::decoder::testing
