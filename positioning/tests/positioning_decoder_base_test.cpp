// The shared decoder parts: byte ring, status text, signal ages, listeners and the factory.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <vector>

#include <positioning/positioning_decoder_factory.h>
#include <positioning/positioning_nmea_decoder.h>
#include <positioning/positioning_tsip_decoder.h>

#include "test_clock.h"

namespace kivo::positioning {
namespace {

// Checks what the decoders have in common, apart from any one receiver protocol. A recording
// decoder takes bytes in through the data callback, drains the ring when process_buffer() is
// called and lets a test plant satellite levels of a chosen age. The listener test needs a real
// sentence to set off a time event, so it uses the NMEA decoder with a checksum built here. The
// factory test goes by mode, through exceptions, null results and the type made, and the last test
// probes the edges of plausible_position().
std::string nmea_checksum(const std::string& body) {
    unsigned sum = 0;
    for (const char c : body) {
        sum ^= static_cast<unsigned char>(c);
    }
    return fmt::format("{:02X}", sum);
}

// Keeps what it is handed, for looking at the ring from outside.
class RecordingDecoder : public PositioningDecoderBase {
public:
    bool is_time_valid() const override { return false; }
    void process_buffer() override {
        unsigned char byte = 0;
        while (pop_byte(byte)) {
            bytes.push_back(byte);
        }
    }
    // Puts a level into the map with a time of its own, so a test can make it any age without a
    // packet. It writes the base class's data directly and therefore holds m_lock.
    void set_satellite(std::uint8_t number, float level, SteadyClock::time_point at) {
        std::unique_lock guard(m_lock);
        m_satellite_map[number] = SignalNoiseRatio{level, at};
    }
    std::vector<unsigned char> bytes;
};

TEST(PositioningDecoderBase, RingKeepsTheNewest4096Bytes) {
    RecordingDecoder decoder;
    std::vector<unsigned char> sent(5000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        // 7 is odd, so the values repeat only after 256 bytes and a result shifted by one place
        // shows.
        sent[i] = static_cast<unsigned char>(i * 7);
    }
    decoder.positioning_data_callback(sent.data(), 3000);
    // The total of 5000 is 904 more than the ring holds, so the first 904 bytes must be gone and
    // the rest still in order. The empty call that follows must add and drop nothing.
    decoder.positioning_data_callback(sent.data() + 3000, 2000);
    decoder.positioning_data_callback(sent.data(), 0);
    decoder.process_buffer();
    EXPECT_EQ(decoder.bytes, std::vector<unsigned char>(sent.end() - 4096, sent.end()));
}

TEST(PositioningDecoderBase, StatusTextOfAFreshDecoder) {
    RecordingDecoder decoder;
    EXPECT_EQ(decoder.get_status_as_string('\n'),
              "Latitude: 0.0000\nLongitude: 0.0000\nAltitude: 0m\nDecoding status: unknown\n"
              "Antenna present: NO\nAntenna port shorted: NO\nSatellites used: 0\nSignal levels:");
    EXPECT_EQ(decoder.get_time_as_string(), "00:00:00");
    EXPECT_EQ(decoder.time_status(), 0);
    // Starting values other than zero show that a refused call leaves the caller's latitude as it
    // was.
    double lat = 1, lon = 2, alt = 3;
    EXPECT_FALSE(decoder.get_position_if_valid(lat, lon, alt));
    EXPECT_EQ(lat, 1);
}

TEST(PositioningDecoderBase, SignalLevelsOlderThanAMinuteAreLeftOut) {
    testing::FakeSteadyClock clock;
    RecordingDecoder decoder;
    decoder.set_steady_clock(clock.fn());
    // Exactly 60 s is already too old, while 59 s still counts. The text prints satellite numbers
    // as two uppercase hex digits in rising order, so 0A comes after 03.
    decoder.set_satellite(0x1F, 42.5f, clock.now - std::chrono::seconds(60));
    decoder.set_satellite(0x03, 31.0f, clock.now - std::chrono::seconds(59));
    decoder.set_satellite(0x0A, 12.3f, clock.now);
    EXPECT_THAT(decoder.get_status_as_string(';'),
                ::testing::EndsWith("Signal levels: 03=31.0 0A=12.3"));
}

TEST(PositioningDecoderBase, ListenersAddedAndRemoved) {
    PositioningNmeaDecoder decoder;
    std::vector<int> calls;
    const auto first = decoder.add_time_listener([&calls](tm* t) {
        calls.push_back(1);
        t->tm_hour = 99;  // must not reach the next listener
    });
    decoder.add_time_listener([&calls](tm* t) { calls.push_back(t->tm_hour); });
    const std::string zda =
        "$GPZDA,201530.00,15,06,2024,00,00*" + nmea_checksum("GPZDA,201530.00,15,06,2024,00,00");
    std::string copy = zda;
    ASSERT_EQ(decoder.process_nmea(copy.data(), copy.size()), 1);
    // 20 is the hour in the sentence; 99 here would mean that both listeners were handed the same
    // tm.
    EXPECT_EQ(calls, (std::vector<int>{1, 20}));
    decoder.remove_time_listener(first);
    copy = zda;
    ASSERT_EQ(decoder.process_nmea(copy.data(), copy.size()), 1);
    EXPECT_EQ(calls, (std::vector<int>{1, 20, 20}));
}

TEST(PositioningDecoderFactory, ModeTable) {
    struct Row {
        const char* what;
        int mode;
        const char* error;  // null: no throw
        bool made;
    };
    const Row rows[] = {
        {"not configured", 0, "Positioning mode not configured!", false},
        {"TSIP", 1, nullptr, true},
        {"NMEA", 2, nullptr, true},
        {"Jetvision", 3, "Jetvision driver must be created externally!", false},
        {"unknown", 9, nullptr, false},
    };
    for (const Row& row : rows) {
        const auto mode = static_cast<PositioningMode>(row.mode);
        // Modes that must throw are given a null driver as well; the error expected is the one
        // about the mode.
        if (row.error != nullptr) {
            try {
                PositioningDecoderFactory::create_decoder_custom_driver(mode, nullptr);
                ADD_FAILURE() << row.what << ": no exception";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), row.error) << row.what;
            }
            continue;
        }
        const auto decoder =
            PositioningDecoderFactory::create_decoder_from_network(mode, "127.0.0.1");
        EXPECT_EQ(decoder != nullptr, row.made) << row.what;
    }
    // The table asks only whether a decoder was made; the casts check that each mode makes its own
    // type.
    EXPECT_NE(std::dynamic_pointer_cast<PositioningTsipDecoder>(
                  PositioningDecoderFactory::create_decoder_from_network(PositioningMode::Tsip,
                                                                         "127.0.0.1")),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<PositioningNmeaDecoder>(
                  PositioningDecoderFactory::create_decoder_from_network(PositioningMode::Nmea,
                                                                         "127.0.0.1")),
              nullptr);
}

TEST(PlausiblePosition, EarthsRangesAndFiniteNumbersOnly) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Row {
        const char* what;
        double lat, lon, alt;
        bool plausible;
    };
    // The limits themselves are accepted: 90, 180, -1000 and 20000. NaN compares false with every
    // number, so a check that looks for values outside the range would let it through; it has to
    // ask whether the value lies inside.
    const Row rows[] = {
        {"an ordinary fix", 48.1173, 11.516667, 592.3, true},
        {"the corners of the ranges", -90.0, 180.0, -1000.0, true},
        {"and the other corners", 90.0, -180.0, 20000.0, true},
        {"latitude past a pole", 90.000001, 0.0, 0.0, false},
        {"longitude past the date line", 0.0, -180.000001, 0.0, false},
        {"below the lowest ground", 0.0, 0.0, -1000.1, false},
        {"above any aircraft", 0.0, 0.0, 20000.1, false},
        {"a receiver's filler value", 0.0, 0.0, 99999999999.0, false},
        {"NaN altitude", 0.0, 0.0, kNaN, false},
        {"NaN latitude", kNaN, 0.0, 0.0, false},
        {"infinite longitude", 0.0, kInf, 0.0, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(PositioningDecoderBase::plausible_position(row.lat, row.lon, row.alt),
                  row.plausible)
            << row.what;
    }
}

}  // namespace
}  // namespace kivo::positioning
