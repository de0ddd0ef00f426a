// The Comm-B register guesser: one acceptance is a hit, several a mix, none a miss.

#include "libdecode/bds_guesser.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <test_support/frame_from_hex.h>
#include "bds_test_support.h"
#include "commb_frames.h"
#include "libdecode/aircraft_bds_helper.h"

namespace kivo::libdecode {
namespace {

using testing::FakeAircraft;

// Only MB 1, 3 and 4: an MCP/FCU altitude of 24576 ft (4,0) and a heading of 135 degrees (6,0);
// its roll of 67.5 degrees keeps 5,0 out.
constexpr const char* kMixOf40And60 = "A0000000B0000000000000000000";
// All 56 MB bits are set.
constexpr const char* kMissedByAll = "A0000000FFFFFFFFFFFFFF000000";

ModeSMessage frame(const char* hex) {
    return testing::frame_from_hex(hex);
}

// One guesser serves all rows, so its counters add up and are compared with running totals after
// every row. Exactly one counter may move per guess.
TEST(BDSGuesser, CountsHitsMixesAndMisses) {
    struct Row {
        const char* frame;
        BDSType hit;  // BDS10 with `outcome` != hit: no register
        enum { hit_one, mix, miss } outcome;
        const char* what;
    };
    const Row rows[] = {
        {"A000083E202CC371C31DE0AA1CCF", BDSType::BDS20, Row::hit_one, "identification KLM1017"},
        {"A000029C85E42F313000007047D3", BDSType::BDS40, Row::hit_one, "selected altitude"},
        {"A0001692185BD5CF400000DFC696", BDSType::BDS44, Row::hit_one, "meteorological report"},
        {"A000139381951536E024D4CCF6B5", BDSType::BDS50, Row::hit_one, "track and turn"},
        {"A00004128F39F91A7E27C46ADC21", BDSType::BDS60, Row::hit_one, "heading and speed"},
        {"A000000000000000000000000000", BDSType::BDS1C, Row::hit_one, "empty MB: only 1,C"},
        {kMixOf40And60, BDSType::BDS10, Row::mix, "4,0 and 6,0"},
        {kMissedByAll, BDSType::BDS10, Row::miss, "no register"},
    };
    BDSGuesser guesser(std::make_shared<BDSPossibilitiesFactory>());
    const FakeAircraft unknown;
    int hits = 0, mixes = 0, misses = 0;
    for (const Row& r : rows) {
        const auto message = frame(r.frame);
        const auto found = guesser.guess_BDS(message.frame, unknown);
        switch (r.outcome) {
            case Row::hit_one:
                ++hits;
                // A null result has to end the test here, since the next line dereferences it.
                ASSERT_NE(found, nullptr) << r.what;
                EXPECT_EQ(found->get_bds_type(), r.hit) << r.what;
                // This holds only while each register is the hit of a single row; a second row for
                // the same register would make its count 2.
                EXPECT_EQ(guesser.hits_of(r.hit), 1) << r.what;
                break;
            case Row::mix:
                ++mixes;
                EXPECT_EQ(found, nullptr) << r.what;
                break;
            case Row::miss:
                ++misses;
                EXPECT_EQ(found, nullptr) << r.what;
                break;
        }
        EXPECT_EQ(guesser.hits(), hits) << r.what;
        EXPECT_EQ(guesser.mixes(), mixes) << r.what;
        EXPECT_EQ(guesser.misses(), misses) << r.what;
    }
    // Six hits, one mix and one miss add up to the eight rows, so every guess falls into exactly
    // one of the three classes.
    EXPECT_EQ(guesser.total(), static_cast<std::int64_t>(std::size(rows)));
    // A register that never hit reports 0.
    EXPECT_EQ(guesser.hits_of(BDSType::BDS41), 0);
}

// With a list the caller learns which registers accepted an ambiguous field, although the return
// value is still null and the guess still counts as one mix.
TEST(BDSGuesser, ListModeNamesEveryAcceptingRegister) {
    BDSGuesser guesser(std::make_shared<BDSPossibilitiesFactory>());
    const FakeAircraft unknown;
    auto list = std::make_shared<BDSGuesser::BDSTypeList>();

    EXPECT_EQ(guesser.guess_BDS(frame(kMixOf40And60).frame, unknown, list), nullptr);
    EXPECT_EQ(*list, (BDSGuesser::BDSTypeList{BDSType::BDS40, BDSType::BDS60}));
    EXPECT_EQ(guesser.mixes(), 1);

    // The same list, still holding 4,0 and 6,0, is passed in again, so this shows that the guesser
    // empties it itself.
    const auto found =
        guesser.guess_BDS(frame("A000139381951536E024D4CCF6B5").frame, unknown, list);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->get_bds_type(), BDSType::BDS50);
    EXPECT_TRUE(list->empty()) << "a hit leaves the list empty, also after an earlier mix";
    EXPECT_EQ(guesser.hits_of(BDSType::BDS50), 1);
    EXPECT_EQ(guesser.total(), 2);
}

// A candidate that answers as told and counts how often it was asked.
class ScriptedRegister final : public BDSInterface {
public:
    ScriptedRegister(BDSType type, bool accepts) : m_type(type), m_accepts(accepts) {}
    // The MB word and the aircraft are ignored, which makes the outcome independent of the frame a
    // test passes in.
    bool try_decode(std::uint64_t, const BDSAircraftDataProvider&) override {
        ++tries;
        return m_accepts;
    }
    BDSType get_bds_type() const override { return m_type; }
    void clear() override { ++clears; }

    int tries = 0;
    int clears = 0;

private:
    BDSType m_type;
    bool m_accepts;
};

// Replaces the real register set, so a test decides which candidates exist, in what order they are
// asked and what they answer.
class ScriptedPossibilities final : public BDSPossibilitiesFactory {
public:
    // Returns a reference to the member, so the factory has to outlive any use of the list; the
    // tests hold it through a shared pointer.
    const std::vector<std::shared_ptr<BDSInterface>>& get_possibilities() const override {
        return candidates;
    }
    // The same object goes into the list and back to the test under its concrete type, so its
    // counters can be read after the guesser has used it.
    std::shared_ptr<ScriptedRegister> add(BDSType type, bool accepts) {
        auto candidate = std::make_shared<ScriptedRegister>(type, accepts);
        candidates.push_back(candidate);
        return candidate;
    }
    std::vector<std::shared_ptr<BDSInterface>> candidates;
};

// Four candidates answer no, yes, yes, yes. The second yes already settles that the result is a
// mix, so without a list the fourth need not be asked; with a list it must be, or its name would
// be missing.
TEST(BDSGuesser, MixEndsTheSearchUnlessAListIsKept) {
    auto possibilities = std::make_shared<ScriptedPossibilities>();
    const auto rejecting = possibilities->add(BDSType::BDS10, false);
    const auto first = possibilities->add(BDSType::BDS40, true);
    const auto second = possibilities->add(BDSType::BDS60, true);
    // BDS50 is added after BDS60 on purpose of the order check below: a list sorted by register
    // number would not match.
    const auto third = possibilities->add(BDSType::BDS50, true);
    BDSGuesser guesser(possibilities);
    const auto message = frame(kMissedByAll);
    const FakeAircraft unknown;

    EXPECT_EQ(guesser.guess_BDS(message.frame, unknown), nullptr);
    // A rejection does not end the search; it goes on to the next candidate.
    EXPECT_EQ(rejecting->tries, 1);
    EXPECT_EQ(rejecting->clears, 1) << "cleared before each attempt";
    EXPECT_EQ(second->tries, 1);
    EXPECT_EQ(third->tries, 0) << "not tried after the second acceptance";
    EXPECT_EQ(third->clears, 0);

    // The counters on the candidates are not reset between the two guesses, so the numbers below
    // cover both calls.
    auto list = std::make_shared<BDSGuesser::BDSTypeList>();
    EXPECT_EQ(guesser.guess_BDS(message.frame, unknown, list), nullptr);
    EXPECT_EQ(third->tries, 1) << "a list asks every candidate";
    EXPECT_EQ(*list, (BDSGuesser::BDSTypeList{BDSType::BDS40, BDSType::BDS60, BDSType::BDS50}))
        << "in candidate order, each once";
    // Three acceptances in one guess still count as one mix, so two guesses give 2.
    EXPECT_EQ(guesser.mixes(), 2);
    EXPECT_EQ(guesser.hits(), 0);
    EXPECT_EQ(first->tries, 2);
}

// An empty candidate list and a null factory must behave alike: null result, one miss, and the
// guess still included in the total.
TEST(BDSGuesser, NoCandidatesIsAMiss) {
    const FakeAircraft unknown;
    const auto message = frame("A000139381951536E024D4CCF6B5");
    BDSGuesser empty_list(std::make_shared<ScriptedPossibilities>());
    BDSGuesser no_factory(nullptr);
    for (BDSGuesser* guesser : {&empty_list, &no_factory}) {
        EXPECT_EQ(guesser->guess_BDS(message.frame, unknown), nullptr);
        EXPECT_EQ(guesser->misses(), 1);
        EXPECT_EQ(guesser->total(), 1);
    }
}

// The returned pointer is the candidate that decoded the field. If two guessers shared candidates,
// a guess by one could overwrite the values a caller is still reading from the other.
TEST(BDSGuesserFactory, EachGuesserHasItsOwnCandidatesAndCounts) {
    const BDSGuesserFactory factory;
    const auto one = factory.create_bds_guesser();
    const auto other = factory.create_bds_guesser();
    ASSERT_NE(one, other);
    const FakeAircraft unknown;
    const auto found = one->guess_BDS(frame("A000139381951536E024D4CCF6B5").frame, unknown);
    ASSERT_NE(found, nullptr);
    const auto found_by_other =
        other->guess_BDS(frame("A000139381951536E024D4CCF6B5").frame, unknown);
    EXPECT_NE(found, found_by_other) << "no shared decoder objects";
    EXPECT_EQ(one->total(), 1);
    EXPECT_EQ(other->total(), 1);
}

// `write_stats` writes to a C stream, so the text takes a detour through a temporary file, which
// disappears when it is closed.
std::string stats_text(const BDSGuesser& guesser) {
    std::FILE* out = std::tmpfile();
    guesser.write_stats(out);
    // Moves back to the start; C also requires a repositioning or flush between writing to a
    // stream and reading from it.
    std::rewind(out);
    std::string text;
    // `c` is an int because EOF must stay distinct from every byte value.
    for (int c; (c = std::fgetc(out)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    std::fclose(out);
    return text;
}

TEST(BDSGuesser, StatsReport) {
    BDSGuesser guesser(std::make_shared<BDSPossibilitiesFactory>());
    // With no guesses the divisor would be 0, and the report must still print.
    EXPECT_EQ(stats_text(guesser), "TOTAL: 0\nHIT  : 0 (00%)\nMIX  : 0 (00%)\nMISS : 0 (00%)\n")
        << "shares of nothing are 0";

    const FakeAircraft unknown;
    for (const char* hex : {"A000139381951536E024D4CCF6B5", "A000139381951536E024D4CCF6B5",
                            "A00004128F39F91A7E27C46ADC21", kMissedByAll}) {
        (void)guesser.guess_BDS(frame(hex).frame, unknown);
    }
    // The three class shares are taken from the total, 3 of 4 = 75%, but the register shares from
    // the hits: 2 of 3 is 66% and 1 of 3 is 33%, both cut off, not rounded. Registers without a
    // hit get no line.
    EXPECT_EQ(stats_text(guesser),
              "TOTAL: 4\nHIT  : 3 (75%)\nMIX  : 0 (00%)\nMISS : 1 (25%)\n"
              " BDS 50: 2 (66%)\n BDS 60: 1 (33%)\n");
}

TEST(sAircraftBDSHelper, ReadsWhatEarlierFramesEstablished) {
    sAircraft aircraft;
    aircraft.lat = 52.25;
    aircraft.lon = -4.5;
    aircraft.altitude = 35000;
    aircraft.gnss_altitude = 35500;
    aircraft.track = 123.5F;
    aircraft.true_track = 200;
    aircraft.vertical_rate = -640;
    aircraft.ground_speed_history.push(410, 0);
    aircraft.ground_speed_history.push(420, 0);
    // The helper is built before the valid bits are set below and still sees them, so it reads the
    // live record, which must outlive it.
    const sAircraftBDSHelper known(aircraft);

    // All values are filled in but `valid` is still 0, so a plausible number alone must not count
    // as known.
    EXPECT_FALSE(known.has_position() || known.has_pressure_altitude() ||
                 known.has_gps_altitude() || known.has_true_track() || known.has_ground_speed() ||
                 known.has_vertical_speed())
        << "nothing is known before its bit is valid";

    struct Row {
        unsigned bit;
        bool (sAircraftBDSHelper::*has)() const;
        const char* what;
    };
    const Row rows[] = {
        {aircraft_bit::position, &sAircraftBDSHelper::has_position, "position"},
        {aircraft_bit::altitude, &sAircraftBDSHelper::has_pressure_altitude, "altitude"},
        {aircraft_bit::gnss_altitude, &sAircraftBDSHelper::has_gps_altitude, "GNSS altitude"},
        {aircraft_bit::track, &sAircraftBDSHelper::has_true_track, "track over ground"},
        {aircraft_bit::ground_speed, &sAircraftBDSHelper::has_ground_speed, "ground speed"},
        {aircraft_bit::vertical_rate, &sAircraftBDSHelper::has_vertical_speed, "vertical rate"},
    };
    for (const Row& r : rows) {
        // Assigned rather than or-ed in, so just one bit is set and each `has_` method has to
        // answer to its own bit.
        aircraft.valid = aircraft_bit::mask(r.bit);
        EXPECT_TRUE((known.*r.has)()) << r.what;
    }
    aircraft.valid = aircraft_bit::mask(aircraft_bit::true_track);
    EXPECT_FALSE(known.has_true_track()) << "the Comm-B true track is not the track";

    // Only the Comm-B true track bit is valid at this point, yet the getters return their fields.
    // They do not consult `valid`, so a caller has to ask the matching `has_` method first.
    EXPECT_FLOAT_EQ(known.get_latitude(), 52.25F);
    EXPECT_FLOAT_EQ(known.get_longitude(), -4.5F);
    EXPECT_EQ(known.get_pressure_altitude(), 35000);
    EXPECT_EQ(known.get_gps_altitude(), 35500);
    EXPECT_FLOAT_EQ(known.get_true_track(), 123.5F) << "reads `track`";
    EXPECT_EQ(known.get_ground_speed(), 420) << "the newest sample";
    EXPECT_EQ(known.get_vertical_speed(), -640);

    // Setting the push count to 0 empties the ring although the old samples were never erased; the
    // getter must return 0, not 420.
    aircraft.ground_speed_history.pushes = 0;
    EXPECT_EQ(known.get_ground_speed(), 0) << "an emptied ring has no ground speed";
}

}  // namespace
}  // namespace kivo::libdecode
