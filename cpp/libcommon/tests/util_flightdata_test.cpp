// The rules for callsigns, flight numbers, registrations, airports, restrictions and bearings.

#include <libcommon/util_flightdata.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include <libcommon/console_logger.h>

#include <test_support/logged_by.h>

namespace util {
namespace {

TEST(FlightData, AirlineDesignators) {
    struct Case {
        std::string text;
        std::string icao;
        std::string iata;
        bool alphanum;
        bool route_history;
    };
    const Case cases[] = {
        {"BAW123", "BAW", "", false, false},  // three-letter designator, numeric
        {"BAW12A", "BAW", "", true, true},    // number part not all digits
        {"BAW 12", "BAW", "", true, true},    // a blank is not a digit either
        {"BAW", "", "", false, false},        // no fourth character
        {"BA123", "", "BA", false, false},    // two-character designator
        {"BAWA12", "", "", false, false},     // four letters
        {"baw123", "", "", false, false},     // letters are upper case only
        {"U2123", "", "U2", false, false},    // letter and digit
        {"2B123", "", "2B", false, false},    // digit and letter
        {"12345", "", "", false, false},      // no letter
        {"BA", "", "", false, false},         // too short
        {"EZY", "", "", false, false},        // designator without number
        {"WZZ123", "WZZ", "", false, true},   // always the route history
        {"WZ", "", "", false, false},         // too short for WZZ
    };
    for (const auto& c : cases) {
        EXPECT_EQ(get_icao(c.text), c.icao) << c.text;
        EXPECT_EQ(get_iata(c.text), c.iata) << c.text;
        EXPECT_EQ(alphanum_callsign(c.text), c.alphanum) << c.text;
        EXPECT_EQ(use_route_history(c.text), c.route_history) << c.text;
    }
}

TEST(FlightData, SameNormalizedCallsign) {
    struct Case {
        std::string a, b;
        bool same;
    };
    const Case cases[] = {
        {"BAW012", "BAW12", true},    // leading zeros apart
        {"BAW12", "BAW0012", true},   // either way round
        {"BAW12", "BAW12", true},     // identical
        {"BAW12", "BAW13", false},    // another number
        {"BAW12", "EZY12", false},    // another airline
        {"BA12", "BA12", false},      // no ICAO designator
        {"BAW000", "BAW0", false},    // only zeros: no number
        {"", "BAW12", false},         // empty
        {"BAW12", "", false},         // empty
        {"BAW12A", "BAW012A", true},  // the rest compared as text
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_same_normalized_callsign(c.a, c.b), c.same) << c.a << " / " << c.b;
    }
}

TEST(FlightData, SplitFlight) {
    struct Case {
        std::string flight;
        bool ok;
        std::string airline, number;
    };
    const Case cases[] = {
        {"BA0123", true, "BA", "123"},   // two-character designator, zeros skipped
        {"BAW123", true, "BAW", "123"},  // three letters
        {"U2123", true, "U2", "123"},    // letter and digit
        {"BA000", true, "BA", ""},       // only zeros follow
        {"BAW1A", true, "BAW", "1A"},    // the rest as it is
        {"BAWX12", false, "-", "-"},     // fourth character not a digit
        {"BAW", false, "-", "-"},        // no fourth character
        {"12", false, "-", "-"},         // too short
        {"BA-12", false, "-", "-"},      // character 2 neither digit nor letter
    };
    for (const auto& c : cases) {
        std::string airline = "-";
        std::string number = "-";
        EXPECT_EQ(split_flight(c.flight, airline, number), c.ok) << c.flight;
        EXPECT_EQ(airline, c.airline) << c.flight;
        EXPECT_EQ(number, c.number) << c.flight;
    }
}

TEST(FlightData, JoinAndNormalizeFlightNumbers) {
    EXPECT_EQ(join_flight_number(" BA ", "0012"), "BA12");
    EXPECT_EQ(join_flight_number("BA", " 000 "), "BA");
    EXPECT_EQ(join_flight_number("BAW", "120"), "BAW120");

    struct Case {
        std::string flight;
        std::string normalized;
    };
    const Case cases[] = {
        {"BAW0012", "BAW12"},  // zeros after a three-letter designator
        {"BA012", "BA12"},     // after a two-letter designator
        {"U2001", "U21"},      // the designator's digit stays
        {"A0123", "A0123"},    // a designator digit of 0 stays too
        {"BA12A", "BA12A"},    // ends in a letter: no number part
        {"12345", "12345"},    // all digits
        {"0012", "0012"},      // all digits, zeros kept
        {"A", "A"},            // a single letter
        {"", ""},              // empty
        {"BA 12", ""},         // not alphanumeric
        {"ba012", ""},         // lower case is not alphanumeric here
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_flight_number(c.flight), c.normalized) << c.flight;
    }
}

TEST(FlightData, Registrations) {
    struct Case {
        std::string registration;
        unsigned address;
        std::string sanitized;
        std::string normalized;
    };
    const Case cases[] = {
        {"G-ABCD", 0x400001, "G-ABCD", "GABCD"},   // kept, hyphen only removed in normalized
        {"N12345", 0xA00001, "N12345", "N12345"},  // nothing to remove
        {"---", 0x400001, "", ""},                 // hyphens only: junk
        {"-", 0, "", ""},                          // junk without an address
        {"", 0x400001, "", ""},                    // empty stays empty
    };
    for (const auto& c : cases) {
        std::string normalized = "x";
        EXPECT_EQ(sanitize_reg(c.registration, c.address, normalized), c.sanitized)
            << c.registration;
        EXPECT_EQ(normalized, c.normalized) << c.registration;
        EXPECT_EQ(normalize_reg(c.registration), c.normalized) << c.registration;
    }
    const std::string text = logged_by([] {
        std::string normalized;
        sanitize_reg("--", 0x4840d6, normalized);
        sanitize_reg("--", 0, normalized);
    });
    EXPECT_NE(text.find("util::sanitize_reg() - clearing junk reg '--' for 0x4840d6"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("for 0x000000"), std::string::npos) << text;
}

TEST(FlightData, AirportsAndSatelliteIds) {
    EXPECT_EQ(validate_airport("MES"), "KNO");
    EXPECT_EQ(validate_airport("MESA"), "MESA");
    EXPECT_EQ(validate_airport("LHR"), "LHR");

    EXPECT_TRUE(is_satellite_ascii_id("ABCDE1-SAT"));
    EXPECT_FALSE(is_satellite_ascii_id("ABCDEF-SAT"));  // character 5 not a digit
    EXPECT_FALSE(is_satellite_ascii_id("ABCDE1"));      // no -SAT
    EXPECT_FALSE(is_satellite_ascii_id("-SAT"));        // too short
}

TEST(FlightData, NumericMatch) {
    struct Case {
        std::string callsign, flight_number;
        bool match;
        const char* what;
    };
    const Case cases[] = {
        {"BAW123", "BA123", true, "same number"},
        {"BAW123", "BA456", false, "another number"},
        {"BAW23", "BA123", true, "flight number ends with the callsign number"},
        {"BAW12A", "BA456", true, "alphanumeric callsign: route history decides"},
        {"WZZ123", "W6456", true, "route-history airline"},
        {"KLM123", "KL456", true, "exempt airline"},
        {"VIR123", "VS456", true, "exempt airline"},
        {"RYR123", "FR456", true, "exempt airline"},
        {"BAW123", "BA45X", true, "alphanumeric flight number"},
        {"BAW000", "BA456", true, "callsign without number"},
        {"BAW", "BA456", true, "callsign does not split"},
        {"BAW123", "12", true, "flight number does not split"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_numeric_match(c.callsign, c.flight_number), c.match) << c.what;
    }
    const std::string text = logged_by([] { validate_numeric_match("BAW123", "BA0456"); });
    EXPECT_NE(text.find("validate_numeric_match() - suspect numeric callsign 'BAW123' (BAW 123) "
                        "/ flight number 'BA0456' (BA 456)"),
              std::string::npos)
        << text;
}

TEST(FlightData, SelectRestriction) {
    using R = AcexRestrictionType;
    const auto r = [](int v) { return static_cast<R>(v); };
    struct Case {
        int first, second, selected;
    };
    const Case cases[] = {
        {3, 2, 2},    // 2 ranks above 3
        {2, 3, 2},    // either order
        {4, 1, 4},    // 4 ranks highest
        {1, 4, 4},    // either order
        {66, 7, 66},  // an unknown value ranks lowest
        {7, 66, 66},  // either order
        {0, 66, 0},   // 0 above 66
        {3, 3, 3},    // a tie keeps the first
        {7, 9, 2},    // neither known: 2
    };
    for (const auto& c : cases) {
        EXPECT_EQ(select_restriction(r(c.first), r(c.second)), r(c.selected))
            << c.first << " " << c.second;
    }
    const std::string text = logged_by([&] { select_restriction(r(7), r(9)); });
    EXPECT_NE(text.find("select_restriction() - unrecognised values 7 and 9"), std::string::npos)
        << text;
}

TEST(FlightData, ReverseAngleAndExpectedOrigin) {
    EXPECT_EQ(reverse_angle(180), 0);
    EXPECT_EQ(reverse_angle(179), 359);
    EXPECT_EQ(reverse_angle(0), 180);
    EXPECT_EQ(reverse_angle(359), 179);

    // Flying north at 28,830 ft: came from 4 km per 1000 ft above 1000 ft to the south.
    const auto origin = expected_origin(10.0f, 20.0f, 0, 28830);
    EXPECT_NEAR(origin.latitude, 10.0f - 111.32f / 111.325f, 1e-4);
    EXPECT_NEAR(origin.longitude, 20.0f, 1e-4);
    const auto low = expected_origin(10.0f, 20.0f, 90, 1000);
    EXPECT_FLOAT_EQ(low.latitude, 10.0f);
    EXPECT_FLOAT_EQ(low.longitude, 20.0f);
}

TEST(FlightData, HeadingAndDistance) {
    float distance = 0;
    EXPECT_EQ(util_calculate_heading(0, 0, 1, -1, &distance), 90);
    EXPECT_NEAR(distance, 60.107f, 0.001f);
    EXPECT_EQ(util_calculate_heading(0, 1, 0, -1, &distance), 0);
    EXPECT_EQ(util_calculate_heading(45, 45, 0, -1, &distance), -1);
    // Points a few metres apart: a finite distance, never NaN.
    EXPECT_NE(util_calculate_heading(51.4775f, 51.47752f, 0.00001f, -1, &distance), -1);
    EXPECT_TRUE(std::isfinite(distance));
    EXPECT_LT(distance, 0.01f);
}

}  // namespace
}  // namespace util
