// Callsign characters and when a reported callsign is taken into the record.

#include <gtest/gtest.h>

#include <cctype>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include <test_support/frame_from_hex.h>
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

using aircraft_bit::mask;

// ME bytes of an identification message with type code 4 and the given 6-bit codes.
std::array<unsigned char, 7> identification_me(std::initializer_list<unsigned> codes) {
    // Eight 6-bit codes make 48 bits, which fill me[1] to me[6] exactly. Each shift makes room for
    // the next code, so the first code in the list ends up most significant.
    std::uint64_t word = 0;
    for (unsigned code : codes) {
        word = word << 6 | code;
    }
    // 0x20 is 00100 000 in binary: type code 4 in the upper five bits, 0 in the lower three. The
    // remaining bytes start as zero and are filled below.
    std::array<unsigned char, 7> me{0x20};
    // Bytes are peeled off the low end of the word, so the loop has to run from the last byte back
    // to the first. me[0] is left out to keep the type code.
    for (int i = 6; i >= 1; --i) {
        me[i] = static_cast<unsigned char>(word);
        word >>= 8;
    }
    return me;
}

TEST(DecodeAcid, CallsignText) {
    constexpr unsigned kSpace = 32, k1 = 49, k2 = 50;
    struct Case {
        std::array<unsigned char, 7> me;
        const char* text;
        const char* what;
    };
    const Case cases[] = {
        {identification_me({1, 2, kSpace, k1, k2, kSpace, kSpace, kSpace}), "AB12",
         "inner and trailing spaces removed"},
        {identification_me({kSpace, 1, 2, k1, k2, kSpace, kSpace, kSpace}), "",
         "leading space: no callsign"},
        {identification_me({0, 1, 2, k1, k2, 3, 4, 5}), "", "leading code 0: no callsign"},
        {identification_me({1, 27, 2, 63, 40, 57, 48, 26}), "AB90Z",
         "codes without a character read as spaces"},
    };
    // Turning ME bytes into text takes no register guesser, so a null one does here.
    const cModeS decoder(nullptr);
    for (const auto& c : cases) {
        EXPECT_EQ(decoder.decode_acid(c.me.data()), c.text) << c.what;
    }
    // A real frame checks the test's own packing. Byte 0 is the format and bytes 1 to 3 are the
    // address, so ME starts at offset 4. Its last code is 32, a space, which is why seven
    // characters remain.
    const auto klm = testing::frame_from_hex("8D4840D6202CC371C32CE0576098");
    EXPECT_EQ(decoder.decode_acid(klm.frame + 4), "KLM1023");
}

TEST(DecodeAcid, CharacterSet) {
    const cModeS decoder(nullptr);
    // The loop goes past the 64 codes that six bits can hold, since the parameter is a whole byte.
    // Values from 64 up must give a space too: 65, for example, is not 'A' here, although it is in
    // ASCII.
    for (unsigned code = 0; code < 256; ++code) {
        char expected = ' ';
        if (code >= 1 && code <= 26)
            expected = static_cast<char>('A' + code - 1);
        // Digit codes equal their ASCII values, so code 48 gives '0' and 57 gives '9'. Letters are
        // offset instead: code 1 gives 'A' and 26 gives 'Z'.
        if (code >= 48 && code <= 57)
            expected = static_cast<char>('0' + code - 48);
        EXPECT_EQ(decoder.acid2char(static_cast<unsigned char>(code)), expected) << code;
    }
}

constexpr std::uint64_t kCandidate = mask(aircraft_bit::candidate_callsign);
constexpr std::uint64_t kCallsign = mask(aircraft_bit::callsign);

// One call of accept_callsign and the state expected right after it. The reports of a case share
// one aircraft, so their order matters.
struct Report {
    const char* text;
    bool from_adsb;
    std::uint64_t updated;  // bits this report sets
    const char* callsign;   // accepted callsign afterwards
};

struct ConfirmationCase {
    const char* what;
    bool had_position;
    // Written into the aircraft after the first report, because that report sets the threshold
    // itself and would replace an earlier value.
    std::uint32_t raised_threshold;  // 0: leave as the first report sets it
    std::vector<Report> reports;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of ConfirmationCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ConfirmationCase& c, std::ostream* os) {
    *os << c.what;
}

class AcceptCallsign : public ::testing::TestWithParam<ConfirmationCase> {};

// Plays the reports of one case into one record and checks after each what was updated, what
// changed and which callsign counts as accepted.
TEST_P(AcceptCallsign, ScoresReportsUpToTheThreshold) {
    cModeS decoder(nullptr);
    const auto& c = GetParam();
    SCOPED_TRACE(c.what);
    sAircraft aircraft;
    aircraft.had_position = c.had_position;
    for (std::size_t i = 0; i < c.reports.size(); ++i) {
        const auto& r = c.reports[i];
        // Both masks collect bits, so they are cleared before each report. Otherwise the candidate
        // bit of the first report would still show in the checks of the second.
        aircraft.updated = 0;
        aircraft.changed = 0;
        // A copy is needed because the call may replace the callsign. `changed` is expected only
        // if the text differs afterwards, while `updated` is also set when an accepted callsign is
        // merely repeated.
        const std::string before = aircraft.callsign;
        // True is expected for every report, also for the empty text that leaves the record alone,
        // so the result does not tell whether a callsign was accepted.
        EXPECT_TRUE(decoder.accept_callsign(r.text, aircraft, r.from_adsb));
        if (i == 0 && c.raised_threshold != 0) {
            aircraft.callsign_threshold = c.raised_threshold;
        }
        EXPECT_EQ(aircraft.updated, r.updated) << "report " << i + 1;
        EXPECT_EQ(aircraft.callsign, r.callsign) << "report " << i + 1;
        EXPECT_EQ(aircraft.changed, aircraft.callsign != before ? kCallsign : 0)
            << "report " << i + 1;
    }
}

const std::string kKlm = "KLM1023";

// The rows fit a score of 2 for an identification message and 1 for a Comm-B reply, against a
// threshold of 4: 2 + 2, 1 + 1 + 1 + 1 and 2 + 1 + 1 all confirm. With the threshold at 6 it takes
// 2 + 2 + 2. For an aircraft with positions the score is not enough: five Comm-B replies leave the
// callsign empty until an identification message arrives.
INSTANTIATE_TEST_SUITE_P(
    Confirmation, AcceptCallsign,
    ::testing::Values(ConfirmationCase{"two identification messages",
                                       false,
                                       0,
                                       {{"KLM1023", true, kCandidate, ""},
                                        {"KLM1023", true, kCallsign, "KLM1023"},
                                        {"KLM1023", true, kCallsign, "KLM1023"}}},
                      ConfirmationCase{"four Comm-B replies",
                                       false,
                                       0,
                                       {{"KLM1023", false, kCandidate, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, kCallsign, "KLM1023"}}},
                      ConfirmationCase{"Comm-B alone never confirms an aircraft with positions",
                                       true,
                                       0,
                                       {{"KLM1023", false, kCandidate, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", true, kCallsign, "KLM1023"}}},
                      ConfirmationCase{"mixed sources add up",
                                       true,
                                       0,
                                       {{"KLM1023", true, kCandidate, ""},
                                        {"KLM1023", false, 0, ""},
                                        {"KLM1023", false, kCallsign, "KLM1023"}}},
                      ConfirmationCase{
                          "a new candidate starts over and keeps the accepted callsign",
                          false,
                          0,
                          {{"KLM1023", true, kCandidate, ""},
                           {"KLM1023", true, kCallsign, "KLM1023"},
                           {"KLM1024", true, kCandidate, "KLM1023"},
                           {"KLM1024", true, kCallsign, "KLM1024"}}},
                      ConfirmationCase{"a raised threshold needs more reports",
                                       false,
                                       6,
                                       {{"KLM1023", true, kCandidate, ""},
                                        {"KLM1023", true, 0, ""},
                                        {"KLM1023", true, kCallsign, "KLM1023"}}},
                      ConfirmationCase{"empty text is ignored",
                                       false,
                                       0,
                                       {{"", true, 0, ""}, {"KLM1023", true, kCandidate, ""}}}),
    [](const ::testing::TestParamInfo<ConfirmationCase>& info) {
        // GoogleTest wants test names of letters, digits and underscores that are unique within
        // the suite. "mixed sources add up" becomes mixed_sources_add_up, so two descriptions must
        // not differ in punctuation alone.
        std::string name = info.param.what;
        for (char& c : name) {
            // The cast matters because isalnum is undefined for negative values other than EOF,
            // which a plain char can hold.
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        }
        return name;
    });

TEST(AcceptCallsign, IdentificationFrameEndToEnd) {
    // The identification frame of KLM1023, as the squitter decoder hands it on.
    cModeS decoder(nullptr);
    const auto frame = testing::frame_from_hex("8D4840D6202CC371C32CE0576098");
    sAircraft aircraft;
    // One frame would only set the candidate. The second brings the score from 2 to 4, where the
    // callsign is accepted.
    for (int i = 0; i < 2; ++i) {
        decoder.accept_callsign(decoder.decode_acid(frame.frame + 4), aircraft, true);
    }
    EXPECT_EQ(aircraft.callsign, kKlm);
    EXPECT_EQ(aircraft.candidate_callsign, kKlm);
    EXPECT_EQ(aircraft.callsign_score, 4u);
    EXPECT_EQ(aircraft.callsign_es_count, 2);
}

// The decoder says when a frame changed the candidate callsign, which the commit of the decode
// drops from `updated`.
TEST(AcceptCallsign, DecodeReportsANewCandidate) {
    // One frame and whether it must count as a new candidate. The steps build on each other, since
    // all go into the same record.
    struct Step {
        const char* frame;
        bool new_candidate;
        const char* what;
    };
    // The fifth frame differs from the first in one ME byte, F0 for E0, which turns the trailing
    // space into a '0' and the text into KLM10230. The Comm-B frames carry KLM1017. The last step
    // is new again because the comparison is with the previous candidate, not with a callsign
    // accepted earlier.
    const Step steps[] = {
        {"8D4840D6202CC371C32CE0576098", true, "first identification"},
        {"8D4840D6202CC371C32CE0576098", false, "same callsign again"},
        {"8D4840D6202CC371C32CE0576098", false, "confirmed, still the same"},
        {"8D4840D6994409940838175B284F", false, "velocity"},
        {"8D4840D6202CC371C32CF0576098", true, "another callsign"},
        {"A000083E202CC371C31DE0AA1CCF", true, "Comm-B identification of a third callsign"},
        {"A000083E202CC371C31DE0AA1CCF", false, "Comm-B identification repeated"},
        {"8D4840D6202CC371C32CE0576098", true, "back to the first"},
    };
    // Unlike the tests above, this one needs a real guesser: the callsign of a Comm-B reply is
    // used only once its register is recognised.
    cModeS decoder(BDSGuesserFactory{}.create_bds_guesser());
    sAircraft aircraft;
    aircraft.address = 0x4840D6;
    for (const Step& step : steps) {
        auto frame = testing::frame_from_hex(step.frame);
        frame.receive_time.tv_sec = 1'700'000'000;
        ASSERT_TRUE(decoder.decode(frame, aircraft)) << step.what;
        EXPECT_EQ(decoder.new_candidate(), step.new_candidate) << step.what;
        EXPECT_EQ(aircraft.updated & mask(aircraft_bit::candidate_callsign), 0u) << step.what;
    }
    EXPECT_EQ(aircraft.candidate_callsign, kKlm);
}

}  // namespace
}  // namespace kivo::libdecode
