// The EMS of the feed payload: freshness groups, wind choice and packing, two-source values on
// the program's clock, and the classifications.

#include <gtest/gtest.h>

#include <sys/time.h>

#include <cstdint>
#include <optional>

#include "support/feed_record.h"
#include "timekeeping/system_time_keeper.h"

namespace kivo::decoder::testing {
namespace {

namespace bit = libdecode::aircraft_bit;
using proto::EMS;

// Both limits are inclusive: 30 seconds before the last position for surveillance values, 120
// seconds before the last message for intentions and weather. With the position 10 seconds back, a
// heading 40 seconds old lies 30 seconds before it and is sent; at 41 seconds it is held back.
TEST(FeedEms, FreshnessGroups) {
    const struct {
        const char* what;
        unsigned bit;
        // A negative number leaves the record without a position time; zero puts the position in
        // the same second as the last message.
        std::int32_t position_age;  // last position this many seconds before the last message
        std::int64_t age;           // value's age
        bool sent;
    } cases[] = {
        // Surveillance values age against the last position.
        {"heading 30 s before the position", bit::heading, 10, 40, true},
        {"heading 31 s before the position", bit::heading, 10, 41, false},
        {"roll angle 31 s before the position", bit::roll_angle, 0, 31, false},
        // No recent position: nothing is held back by its age, however old.
        {"heading without a recent position", bit::heading, -1, 5000, true},
        // Intentions and weather age against the last message.
        {"selected track 120 s old", bit::selected_track, -1, 120, true},
        {"selected track 121 s old", bit::selected_track, 0, 121, false},
        {"emergency state 121 s old", bit::emergency_state, 0, 121, false},
        {"emergency state 120 s old", bit::emergency_state, 0, 120, true},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        // All four values are filled in for every row, but only the row's own bit is marked as
        // known below, so the value under test alone can appear in the message.
        record.aircraft.heading = 271.8F;
        record.aircraft.roll_angle = -12.7F;
        record.aircraft.selected_track = 90;
        record.aircraft.emergency_state = 5;
        if (c.position_age >= 0) {
            record.aircraft.position_time = {static_cast<std::uint32_t>(kNow - c.position_age), 0};
        }
        record.known(c.bit, c.age);
        const EMS ems = convert(record.aircraft).ems();
        // Asking for any of the four is enough, since a row marks just one of them.
        const bool sent = ems.has_heading() || ems.has_roll_angle() || ems.has_selected_track() ||
                          ems.has_emergency_status();
        EXPECT_EQ(sent, c.sent) << c.what;
    }

    // The values as they go out, truncated toward zero.
    FeedRecord record;
    // The fractions show the direction of rounding: 271.8 goes out as 271, and -12.7 as -12, where
    // rounding down would give -13.
    record.aircraft.heading = 271.8F;
    record.aircraft.roll_angle = -12.7F;
    record.aircraft.selected_track = 90;
    record.aircraft.emergency_state = 5;
    record.aircraft.tcas_status = 3;
    record.aircraft.nic = 7;
    // 38,130 feet divided by 25 is 1525.2, sent as 1525.
    record.aircraft.gnss_altitude = 38'130;
    for (const unsigned b :
         {bit::heading, bit::roll_angle, bit::selected_track, bit::emergency_state,
          bit::tcas_status, bit::nic, bit::gnss_altitude}) {
        record.known(b);
    }
    const EMS ems = convert(record.aircraft).ems();
    EXPECT_EQ(ems.heading(), 271U);
    EXPECT_EQ(ems.roll_angle(), -12);
    EXPECT_EQ(ems.selected_track(), 90U);
    EXPECT_EQ(ems.emergency_status(), 5U);
    EXPECT_EQ(ems.tcas_status(), 3U);
    EXPECT_EQ(ems.precision(), 7U);
    EXPECT_EQ(ems.altitude_gps(), 1525U);
    // Track was never marked as known, so the field is absent rather than zero.
    EXPECT_FALSE(ems.has_track());
}

// The division truncates toward zero before the result enters the unsigned field: -130 / 25 is
// -5.2, becomes -5 and wraps to 4,294,967,291. For -24 feet the result is 0, where rounding down
// would give -1.
TEST(FeedEms, GnssAltitudeInUnitsOf25Feet) {
    const struct {
        std::int32_t feet;
        std::uint32_t sent;
    } cases[] = {
        {130, 5},
        {-130, 4'294'967'291U},  // -5, truncated toward zero, in the unsigned field
        {-24, 0},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        record.aircraft.gnss_altitude = c.feet;
        record.known(bit::gnss_altitude);
        EXPECT_EQ(convert(record.aircraft).ems().altitude_gps(), c.sent) << c.feet;
    }
}

// Reported wind wins while 0.75 times its age is below the age of the calculated wind: 39 seconds
// gives 29.25, below 30, so it is still preferred. Two ages of zero fail that strict comparison,
// and the calculated wind is sent. The packed value holds half the direction in the high byte and
// the speed in the low byte: 200 degrees and 40 become 100 and 40, or 0x6428.
TEST(FeedEms, WindChoiceAndPacking) {
    const struct {
        const char* what;
        // An empty age means that this wind is never marked as known, although its values are
        // present in the record.
        std::optional<std::int64_t> reported_age, calculated_age;
        proto::EMSDataSrc source;
        std::uint32_t packed;
    } cases[] = {
        {"only calculated", std::nullopt, 5, proto::CALCULATED, 0x6428},
        {"only reported", 5, std::nullopt, proto::REPORTED, 0xB3FF},
        {"reported a little older", 39, 30, proto::REPORTED, 0xB3FF},
        // 0.75 x 40 is not below 30: the calculated wind is clearly newer.
        {"calculated clearly newer", 40, 30, proto::CALCULATED, 0x6428},
        {"both from the same second", 0, 0, proto::CALCULATED, 0x6428},
    };
    for (const auto& c : cases) {
        FeedRecord record;
        // 359 / 2 is 179, or 0xB3, and the capped speed is 0xFF, together 0xB3FF. Without the cap,
        // 300 would not fit the low byte.
        record.aircraft.bds_wind_direction = 359;  // 179 in the high byte
        record.aircraft.bds_wind_speed = 300;      // capped at 255
        record.aircraft.wind_direction = 200;
        record.aircraft.wind_speed = 40;
        if (c.reported_age) {
            record.known(bit::bds_wind, *c.reported_age);
        }
        if (c.calculated_age) {
            record.known(bit::wind, *c.calculated_age);
        }
        const EMS ems = convert(record.aircraft).ems();
        EXPECT_EQ(ems.wind_data_source(), c.source) << c.what;
        EXPECT_EQ(ems.wind_dir_and_speed(), c.packed) << c.what;
    }
    // With neither wind known the field is left out, so a receiver can tell no wind from a wind of
    // zero.
    EXPECT_FALSE(convert(FeedRecord{}.aircraft).ems().has_wind_dir_and_speed());
}

// Each two-source field with the values its two slots hold.
using SlotTime = std::optional<std::int64_t>;  // ns; none: the slot was never filled

// The function pointers hide the differing value types and message accessors, so one loop can put
// every field through the same age cases.
struct TwoSourceField {
    const char* name;
    unsigned bit;
    void (*set)(sAircraft&, SlotTime adsb, SlotTime commb);
    std::optional<std::uint32_t> (*read)(const EMS&);
    // The two values differ within each field, so the number sent tells which slot was chosen.
    std::uint32_t adsb_value, commb_value;
};

// A slot without a time is not touched at all, which keeps "never filled" apart from "filled long
// ago".
template <typename T>
void fill(libdecode::sDualSourceValue<T>& value, T adsb, T commb, SlotTime adsb_ns,
          SlotTime commb_ns) {
    if (adsb_ns) {
        value.set_adsb(adsb, *adsb_ns);
    }
    if (commb_ns) {
        value.set_commb(commb, *commb_ns);
    }
}

// The presence check comes first, because reading an absent field would return a default that
// looks like a real value. The accessors are template arguments, so each instance is a plain
// function that fits the table's read pointer.
template <bool (EMS::*Has)() const, std::uint32_t (EMS::*Get)() const>
std::optional<std::uint32_t> read(const EMS& ems) {
    return (ems.*Has)() ? std::optional((ems.*Get)()) : std::nullopt;
}

const TwoSourceField kTwoSourceFields[] = {
    {"QNH", bit::baro_setting,
     [](sAircraft& a, SlotTime adsb, SlotTime commb) {
         // The type is named because the plain literals are int and would conflict with the 16-bit
         // type deduced from the member.
         fill<std::uint16_t>(a.baro_setting, 1013, 1012, adsb, commb);
     },
     read<&EMS::has_qnh, &EMS::qnh>, 1013, 1012},
    {"MCP altitude", bit::mcp_altitude,
     [](sAircraft& a, SlotTime adsb, SlotTime commb) {
         // The negative Comm-B altitude checks that the sign survives as a wrapped unsigned value.
         fill(a.mcp_altitude, 36'000, -1'000, adsb, commb);
     },
     read<&EMS::has_altitude_mcp, &EMS::altitude_mcp>, 36'000, static_cast<std::uint32_t>(-1'000)},
    {"FMS altitude", bit::fms_altitude,
     [](sAircraft& a, SlotTime adsb, SlotTime commb) {
         fill(a.fms_altitude, 37'000, 35'000, adsb, commb);
     },
     read<&EMS::has_altitude_fms, &EMS::altitude_fms>, 37'000, 35'000},
    {"autopilot modes", bit::autopilot_modes,
     [](sAircraft& a, SlotTime adsb, SlotTime commb) {
         // The first member lands in the low byte and the second in the high byte: 0x05 and 0x7F
         // give 0x7F05.
         fill(a.autopilot_modes, {0x05, 0x7F}, {0x01, 0x03}, adsb, commb);
     },
     read<&EMS::has_autopilot_flags, &EMS::autopilot_flags>, 0x7F05, 0x0301},
    {"selected heading", bit::selected_heading,
     [](sAircraft& a, SlotTime adsb, SlotTime commb) {
         fill<std::int16_t>(a.selected_heading, 270, 90, adsb, commb);
     },
     read<&EMS::has_selected_heading, &EMS::selected_heading>, 270, 90},
};

// ADS-B wins whenever it is at most 120 seconds old, even if Comm-B is newer: at ages 10 and 1 the
// ADS-B value is sent. One second past the limit Comm-B takes over under the same limit, and with
// both at 121 the field is absent.
TEST(FeedEms, TwoSourceValuesPreferFreshAdsbThenFreshCommB) {
    enum class Slot { Adsb, CommB, None };
    const struct {
        const char* what;
        std::optional<std::int64_t> adsb_age, commb_age;  // seconds before the clock's now
        Slot sent;
    } cases[] = {
        {"both fresh", 10, 1, Slot::Adsb},        {"ADS-B exactly 120 s old", 120, 1, Slot::Adsb},
        {"ADS-B 121 s old", 121, 1, Slot::CommB}, {"only Comm-B", std::nullopt, 120, Slot::CommB},
        {"both stale", 121, 121, Slot::None},
    };
    for (const TwoSourceField& field : kTwoSourceFields) {
        for (const auto& c : cases) {
            FeedRecord record;
            // The field as a whole is marked as known in every row, so only the ages of its slots
            // decide the outcome.
            record.known(field.bit);
            // Turns an age into a slot time in nanoseconds and passes an empty age on as an empty
            // time.
            const auto at = [](std::optional<std::int64_t> age) {
                return age ? std::optional(ns_ago(*age)) : std::nullopt;
            };
            field.set(record.aircraft, at(c.adsb_age), at(c.commb_age));
            const auto sent = field.read(convert(record.aircraft).ems());
            const auto expected = c.sent == Slot::Adsb    ? std::optional(field.adsb_value)
                                  : c.sent == Slot::CommB ? std::optional(field.commb_value)
                                                          : std::nullopt;
            EXPECT_EQ(sent, expected) << field.name << ": " << c.what;
        }
    }
}

// The program's clock, not the system's, ages the two-source values: the record's receive
// times come from it, and the system clock of a board without a real-time clock can be far off.
TEST(FeedEms, TwoSourceValuesAgeOnTheProgramsClock) {
    timeval system{};
    gettimeofday(&system, nullptr);
    constexpr std::int64_t kDay = 86'400;
    // A whole day of difference dwarfs the 120-second limit, so the wrong clock would make the
    // value look 86,400 seconds old and the field would vanish.
    const auto program_now = static_cast<std::uint32_t>(system.tv_sec - kDay);

    FeedRecord record;
    // The message time, the update time and the slot time all use the program's second; mixing in
    // the system's would bring the day's difference into the record itself.
    record.aircraft.last_message_time = {program_now, 0};
    record.aircraft.update_time[bit::baro_setting] = program_now;
    record.aircraft.valid |= bit::mask(bit::baro_setting);
    record.aircraft.baro_setting.set_adsb(1013, libdecode::seconds_to_ns(program_now));
    const auto program_clock = [program_now] { return libdecode::seconds_to_ns(program_now); };
    EXPECT_EQ(network_utils_convert_sAircraftToProtoPayload(
                  record.aircraft, ProtoConversionFlags::ValidFields, program_clock)
                  .ems()
                  .qnh(),
              1013U);
    // Read from the same clock 121 s later the value is stale.
    const auto later = [program_now] { return libdecode::seconds_to_ns(program_now + 121); };
    EXPECT_FALSE(network_utils_convert_sAircraftToProtoPayload(
                     record.aircraft, ProtoConversionFlags::ValidFields, later)
                     .ems()
                     .has_qnh());
}

TEST(FeedEms, DefaultClockIsTheProgramsClock) {
    // The program's clock two hours behind the system's.
    auto& clock = timekeeping::SystemTimeKeeper::getInstance();
    timeval behind{};
    gettimeofday(&behind, nullptr);
    behind.tv_sec -= 7'000;
    // The rest of the test has meaning only if the clock took the new time, so a refusal ends it
    // here.
    ASSERT_EQ(clock.setTimeOfDay(behind), 1);
    timeval program{};
    // The time is read back from the clock, so the record carries what the program's clock really
    // shows.
    clock.getTimeOfDay(program);

    FeedRecord record;
    const auto second = static_cast<std::uint32_t>(program.tv_sec);
    record.aircraft.last_message_time = {second, 0};
    record.aircraft.update_time[bit::mcp_altitude] = second;
    record.aircraft.valid |= bit::mask(bit::mcp_altitude);
    record.aircraft.mcp_altitude.set_commb(36'000, libdecode::seconds_to_ns(second));
    // No clock is passed here, so the conversion falls back to its default. Aged by the system
    // clock, the Comm-B value would be about 7,000 seconds old and would not be sent.
    const auto payload = network_utils_convert_sAircraftToProtoPayload(
        record.aircraft, ProtoConversionFlags::ValidFields);

    // The clock is a singleton shared with other tests in the process, so it is set back to the
    // system time before the result is checked.
    timeval now{};
    gettimeofday(&now, nullptr);
    clock.setTimeOfDay(now);
    EXPECT_EQ(payload.ems().altitude_mcp(), 36'000U);
}

// Only DF18 positions are told apart by type code here; a DF17 position and a record without any
// position both give 5. The row with source 3 has the same DF18 and type code 11 as a later row,
// yet gives 5 instead of 4, so the source is decided before the type code.
TEST(FeedEms, PositionSourceAndCategory) {
    const struct {
        const char* what;
        std::uint32_t source;
        std::uint8_t df, type_code;
        std::uint32_t sent;
    } sources[] = {
        {"never a position", 1, 0, 0, 5},
        {"DF17 position", 1, 17, 11, 5},
        {"UAT, whatever its payload type", 3, 18, 11, 5},
        {"DF18 type code 5", 1, 18, 5, 3},
        {"DF18 type code 11", 1, 18, 11, 4},
        {"DF18 type code 22", 1, 18, 22, 4},
        {"DF18 type code 2", 1, 18, 2, 3},
        {"DF18 type code 1", 1, 18, 1, 2},
    };
    for (const auto& c : sources) {
        FeedRecord record;
        record.aircraft.source = c.source;
        record.aircraft.position_df = c.df;
        record.aircraft.position_type_code = c.type_code;
        EXPECT_EQ(convert(record.aircraft).ems().position_source(), c.sent) << c.what;
    }

    const struct {
        const char* what;
        bool received;
        // The type code sits above the low three bits and the category within them: 0x23 is type
        // code 4 with category 3. The byte is sent whole, not split.
        std::uint8_t byte;
        std::optional<std::uint32_t> sent;
    } categories[] = {
        // A new record's identification byte is 0x20 before any identification arrived.
        {"no identification yet", false, 0x20, std::nullopt},
        {"type code 4, category 3", true, 0x23, 0x23},
        {"type code 2, category 0", true, 0x10, 0x10},
        {"type code 1 carries no category", true, 0x0F, std::nullopt},
    };
    for (const auto& c : categories) {
        FeedRecord record;
        record.aircraft.identification_byte = c.byte;
        // The initial 0x20 would read as type code 4 with category 0, so the known bit, not the
        // byte, has to hold it back.
        if (c.received) {
            record.known(bit::identification);
        }
        // Absence is compared as an empty optional, so a category wrongly sent as zero would not
        // pass for a missing one.
        const EMS ems = convert(record.aircraft).ems();
        EXPECT_EQ(
            ems.has_aircraft_category() ? std::optional(ems.aircraft_category()) : std::nullopt,
            c.sent)
            << c.what;
    }
}

}  // namespace
}  // namespace kivo::decoder::testing
