// NMEA sentences: fixes, times, satellites, checksums and the malformed ones.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <positioning/positioning_nmea_decoder.h>

#include "test_clock.h"

namespace kivo::positioning {
namespace {

// "$" + body + "*" + the XOR of the body in uppercase hexadecimal.
std::string sentence(const std::string& body) {
    unsigned checksum = 0;
    for (const char c : body) {
        // The cast stops a negative char from sign-extending, which would set bits above the low
        // byte and print more than the two digits tail has room for.
        checksum ^= static_cast<unsigned char>(c);
    }
    char tail[4];
    std::snprintf(tail, sizeof tail, "*%02X", checksum);
    return "$" + body + tail;
}

// Drives one decoder by two routes: process() hands over a whole sentence, while feed() pushes raw
// bytes in and leaves the decoder to find the sentences. Rows looped over inside a test share the
// decoder, so state carries from row to row. The clock is declared first because the decoder holds
// a function that reads it, and members are destroyed in reverse order.
class NmeaTest : public ::testing::Test {
protected:
    void SetUp() override {
        decoder.set_steady_clock(clock.fn());
        decoder.add_time_listener([this](tm* t) { times.push_back(*t); });
    }
    // process_nmea() takes a writable pointer, so the text is copied into a buffer. The buffer
    // ends in a NUL that the length passed leaves out.
    int process(std::string text) {
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        return decoder.process_nmea(buffer.data(), text.size());
    }
    void feed(const std::string& bytes) {
        decoder.positioning_data_callback(reinterpret_cast<const unsigned char*>(bytes.data()),
                                          static_cast<unsigned>(bytes.size()));
        decoder.process_buffer();
    }
    struct Position {
        bool valid = false;
        double lat = 0, lon = 0, alt = 0;
    };
    Position position() const {
        Position p;
        p.valid = decoder.get_position_if_valid(p.lat, p.lon, p.alt);
        return p;
    }

    testing::FakeSteadyClock clock;
    PositioningNmeaDecoder decoder;
    std::vector<tm> times;
};

TEST_F(NmeaTest, ClassicGgaChecksumIsRight) {
    // substr() drops the "$" in front and the three characters "*47" at the end. The checksum is
    // written out here, so this checks the helper that the other tests rest on.
    const std::string classic = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47";
    EXPECT_EQ(sentence(classic.substr(1, classic.size() - 4)), classic);
}

TEST_F(NmeaTest, GgaFixes) {
    struct Row {
        const char* what;
        std::string body;
        double lat, lon, alt;
        unsigned satellites;
        const char* status;
    };
    // Degrees and minutes run together: 4807.038 is 48 + 7.038 / 60 = 48.1173. The altitude is the
    // sum of two fields, 545.4 + 46.9 = 592.3, and the row in feet gives 1000 * 0.3048 = 304.8.
    // Quality 1 has a different status text under GNGGA than under GPGGA.
    const Row rows[] = {
        {"classic: altitude above the ellipsoid is MSL plus geoid separation",
         "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", 48.1173, 11.516667, 592.3,
         8, "3D-Fix"},
        {"south and west are negative",
         "GPGGA,123519,4807.038,S,01131.000,W,2,08,0.9,545.4,M,46.9,M,,", -48.1173, -11.516667,
         592.3, 8, "3D-Fix"},
        {"100 M plus 47 M", "GPGGA,000001,5130.000,N,00007.500,W,1,12,0.8,100.0,M,47.0,M,,", 51.5,
         -0.125, 147.0, 12, "3D-Fix"},
        {"altitude in feet", "GPGGA,000001,5130.000,N,00007.500,W,1,05,0.8,1000,F,0,M,,", 51.5,
         -0.125, 304.8, 5, "3D-Fix"},
        {"GNGGA fix", "GNGGA,092725.00,4717.11399,N,00833.91590,E,1,08,1.01,499.6,M,48.0,M,,",
         47.285233, 8.565265, 547.6, 8, "GPS/GLONASS Fix"},
    };
    for (const Row& row : rows) {
        // A new decoder for each row, so a position kept from the row before cannot pass for this
        // one's.
        PositioningNmeaDecoder fresh;
        std::string text = sentence(row.body);
        std::vector<char> buffer(text.begin(), text.end());
        buffer.push_back('\0');
        EXPECT_EQ(fresh.process_nmea(buffer.data(), text.size()), 1) << row.what;
        double lat = 0, lon = 0, alt = 0;
        ASSERT_TRUE(fresh.get_position_if_valid(lat, lon, alt)) << row.what;
        EXPECT_NEAR(lat, row.lat, 1e-5) << row.what;
        EXPECT_NEAR(lon, row.lon, 1e-5) << row.what;
        EXPECT_NEAR(alt, row.alt, 1e-6) << row.what;
        EXPECT_EQ(fresh.satellites_used(), row.satellites) << row.what;
        EXPECT_EQ(fresh.decoding_status(), row.status) << row.what;
        // GGA carries no antenna field, so the fix itself has to turn this on; a fresh decoder
        // reports no antenna.
        EXPECT_TRUE(fresh.antenna_present()) << row.what;
    }
}

TEST_F(NmeaTest, GgaWithoutFixSetsOnlyTheStatus) {
    const struct {
        const char* quality;
        const char* status;
    } rows[] = {
        {"0", "No Fix"}, {"3", "PPS Fix"}, {"6", "Estimated (dead reckoning)"}, {"9", "Unknown"}};
    for (const auto& row : rows) {
        // The result is 1 although no position comes of it: the sentence is taken for its status
        // alone.
        EXPECT_EQ(process(sentence(std::string("GPGGA,123519,4807.038,N,01131.000,E,") +
                                   row.quality + ",08,0.9,545.4,M,46.9,M,,")),
                  1);
        EXPECT_EQ(decoder.decoding_status(), row.status);
        EXPECT_FALSE(position().valid);
    }
}

TEST_F(NmeaTest, GllPosition) {
    // The V sentence goes first, while the decoder has no position yet; one already held from the
    // A sentence would hide whether V was ignored.
    EXPECT_EQ(process(sentence("GPGLL,4916.45,N,12311.12,W,225444,V,")), 1);
    EXPECT_FALSE(position().valid) << "status V is no position";
    EXPECT_EQ(process(sentence("GPGLL,4916.45,N,12311.12,W,225444,A,")), 1);
    const Position p = position();
    ASSERT_TRUE(p.valid);
    EXPECT_NEAR(p.lat, 49.274167, 1e-5);
    EXPECT_NEAR(p.lon, -123.185333, 1e-5);
}

TEST_F(NmeaTest, TimeSentences) {
    struct Row {
        const char* what;
        std::string body;
        int result;
        int hour, minute, second, mday, mon, year;  // year since 1900, month from 0
    };
    // tm counts months from 0 and years from 1900, so June 2024 is 5 and 124. ZDA gives the year
    // in full; RMC has two digits, and 24 must come out as 2024.
    const Row rows[] = {
        {"ZDA 15 June 2024", "GPZDA,201530.00,15,06,2024,00,00", 1, 20, 15, 30, 15, 5, 124},
        {"RMC with status A and date 150624",
         "GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,150624,,,A", 1, 8, 35, 59, 15, 5,
         124},
    };
    for (const Row& row : rows) {
        times.clear();
        EXPECT_EQ(process(sentence(row.body)), row.result) << row.what;
        ASSERT_EQ(times.size(), 1u) << row.what;
        const tm& t = times[0];
        EXPECT_EQ(t.tm_hour, row.hour) << row.what;
        EXPECT_EQ(t.tm_min, row.minute) << row.what;
        EXPECT_EQ(t.tm_sec, row.second) << row.what;
        EXPECT_EQ(t.tm_mday, row.mday) << row.what;
        EXPECT_EQ(t.tm_mon, row.mon) << row.what;
        EXPECT_EQ(t.tm_year, row.year) << row.what;
        EXPECT_EQ(decoder.time_status(), 2);
        EXPECT_TRUE(decoder.is_time_valid()) << row.what;
    }
}

TEST_F(NmeaTest, RmcVoidOrUndatedGivesNoTime) {
    EXPECT_EQ(
        process(sentence("GNRMC,083559.00,V,4717.11437,N,00833.91522,E,0.004,77.52,150624,,,N")),
        0);
    EXPECT_EQ(decoder.get_time_as_string(), "00:00:00") << "status V changes nothing";
    // The date 1506 has four digits where ddmmyy needs six. The hours, minutes and seconds are
    // still stored, yet the result is 0, no listener is called and the time does not become valid.
    EXPECT_EQ(
        process(sentence("GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,1506,,,A")), 0);
    EXPECT_EQ(decoder.get_time_as_string(), "08:35:59") << "only the time of day is set";
    EXPECT_TRUE(times.empty());
    EXPECT_FALSE(decoder.is_time_valid());
}

TEST_F(NmeaTest, TimeValidForTenSeconds) {
    ASSERT_EQ(process(sentence("GPZDA,201530.00,15,06,2024,00,00")), 1);
    clock.advance(std::chrono::seconds(9));
    EXPECT_TRUE(decoder.is_time_valid());
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(decoder.is_time_valid()) << "11 s after the last time sentence";
}

TEST_F(NmeaTest, GsvBlocks) {
    // Four blocks and nothing after the last: the last block is not read.
    EXPECT_EQ(process(sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,39,06,01,010,31,13,06,292,45")),
              1);
    // Each block is satellite number, elevation, azimuth and level. The level 45 of satellite 13
    // ends the sentence with no field after it, so 3, 4 and 6 are recorded and 13 is not.
    auto sats = decoder.satellites();
    EXPECT_EQ(sats.size(), 3u);
    EXPECT_EQ(sats.count(13), 0u);
    // With a trailing signal-ID field all four are read.
    EXPECT_EQ(
        process(sentence("GLGSV,3,1,11,65,03,111,20,66,15,270,39,67,01,010,31,68,06,292,45,1")), 1);
    sats = decoder.satellites();
    // The first sentence's 3 satellites stay in the map and this one's 4 join them: 3 + 4 = 7.
    EXPECT_EQ(sats.size(), 7u);
    EXPECT_FLOAT_EQ(sats.at(68).level, 45.0f);
    EXPECT_NE(decoder.get_status_as_string('|').find(" 04=39.0"), std::string::npos);
}

TEST_F(NmeaTest, RejectedSentences) {
    const std::string good = sentence("GPZDA,201530.00,15,06,2024,00,00");
    std::string wrong = good;
    // Swaps the last digit for one that surely differs: 0 becomes 1, and any other digit becomes
    // 0.
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    // Its checksum is 1D; "1d" reads as 0x3D by the uppercase rule.
    ASSERT_EQ(sentence("GPGLL,4916.45,N,12311.12,W,225444,A,"),
              "$GPGLL,4916.45,N,12311.12,W,225444,A,*1D");
    const struct {
        const char* what;
        std::string text;
    } rows[] = {
        {"wrong checksum", wrong},
        {"no star", "$GPZDA,201530.00,15,06,2024,00,00"},
        {"too short", "$*0"},
        {"lowercase checksum digits", "$GPGLL,4916.45,N,12311.12,W,225444,A,*1d"},
        {"other type (GPRMC)",
         sentence("GPRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,150624,,,A")},
        {"only the id", sentence("GPZDA")},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(process(row.text), 0) << row.what;
    }
    EXPECT_TRUE(times.empty());
    EXPECT_FALSE(position().valid);
}

// Valid checksums, too few or too short fields: dropped without reading past them.
TEST_F(NmeaTest, MalformedSentencesAreDropped) {
    // The faults are missing fields, empty coordinates, degrees too short to hold minutes, letters
    // among digits, a month of 13 and times of four digits. sentence() gives each body a right
    // checksum, so the checksum cannot be what stops them.
    const char* bodies[] = {
        "GPGGA,1,2",
        "GPGGA,123519,4807.038,N,01131.000,E,1",
        "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M",
        "GPGGA,123519,,,,,1,08,0.9,545.4,M,46.9,M,,",
        "GPGGA,123519,48,N,011,E,1,08,0.9,545.4,M,46.9,M,,",
        "GPGGA,123519,4807.038,N,01131.000,E,1,x8,0.9,545.4,M,46.9,M,,",
        "GNGGA,1",
        "GPGLL,4916.45,N,12311.12,W",
        "GPGLL,,,,,225444,A,",
        "GPZDA,201530.00,15,06",
        "GPZDA,2015,15,06,2024,00,00",
        "GPZDA,201530.00,xx,06,2024,00,00",
        "GPZDA,201530.00,15,13,2024,00,00",
        "GNRMC,083559.00,A",
        "GNRMC,0835,A,4717.11437,N,00833.91522,E,0.004,77.52,150624,,,A",
        "GNRMC,083559.00,A,4717.11437,N,00833.91522,E,0.004,77.52,15ab24,,,A",
        "GPGSV,3,1,11,xx,03,111,00,",
        "GPGSV",
    };
    for (const char* body : bodies) {
        process(sentence(body));
        EXPECT_FALSE(position().valid) << body;
        EXPECT_TRUE(times.empty()) << body;
        EXPECT_FALSE(decoder.is_time_valid()) << body;
    }
    EXPECT_TRUE(decoder.satellites().empty());
}

// Positions outside the earth's ranges are refused where they enter; nothing else changes.
TEST_F(NmeaTest, ImplausiblePositionsAreRefused) {
    ASSERT_EQ(process(sentence("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,")),
              1);
    // Each line breaks one limit: 9530.000 N is 95.5 degrees, 18130.000 W is -181.5 and 9130.000 S
    // is -91.5, while -2000 m lies below the lowest altitude accepted, -1000 m.
    const char* bodies[] = {
        "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,99999999999,M,46.9,M,,",   // altitude
        "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,99999999999,M,,",  // geoid
        "GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,-2000,M,0,M,,",            // below ground
        "GPGGA,123519,9530.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,",         // latitude 95.5
        "GPGGA,123519,4807.038,N,18130.000,W,1,08,0.9,545.4,M,46.9,M,,",         // longitude
        "GPGLL,9130.000,S,01131.000,E,123519,A,",                                // latitude
    };
    for (const char* body : bodies) {
        EXPECT_EQ(process(sentence(body)), 0) << body;
        const Position p = position();
        EXPECT_TRUE(p.valid) << body;
        EXPECT_NEAR(p.lat, 48.1173, 1e-4) << body;
        EXPECT_NEAR(p.alt, 592.3, 1e-6) << body;
        // The status text is a second view of the stored altitude, in whole metres, and must keep
        // the old fix too.
        EXPECT_NE(decoder.get_status_as_string(';').find("Altitude: 592m;"), std::string::npos)
            << body;
    }
}

TEST_F(NmeaTest, ByteStreamAssembly) {
    const std::string zda = sentence("GPZDA,201530.00,15,06,2024,00,00");
    feed("noise" + zda.substr(0, 10));  // cut off by the next "$"
    feed(zda + "\r\n");
    EXPECT_EQ(times.size(), 1u);
    // 33 characters, 100 zeros and the 3 of the checksum make 136, past the limit of 126. The
    // checksum is right, and substr(1) keeps sentence() from adding a second "$", so the length is
    // the one reason to drop it.
    std::string too_long = "$GPZDA,201530.00,15,06,2024,00,00" + std::string(100, '0');
    feed(sentence(too_long.substr(1)) + "\r\n");
    EXPECT_EQ(times.size(), 1u) << "a sentence past 126 characters is dropped";
    // The checksum was formed without the two control bytes, so it matches only if they are left
    // out of the sentence.
    feed(zda.substr(0, 5) + "\x01\x02" + zda.substr(5) + "\r\n");
    EXPECT_EQ(times.size(), 2u) << "control bytes inside are skipped";
}

}  // namespace
}  // namespace kivo::positioning
