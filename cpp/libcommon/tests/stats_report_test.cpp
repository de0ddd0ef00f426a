// The coverage statistics report over fixture files, as lines and as JSON, and on damaged files.

#include "libcommon/stats_report.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "libcommon/stats_records.h"
#include "libcommon/util_flightdata.h"

namespace {

using namespace stats::report;

// Builds statistics records byte by byte, runs stats::read_stats over them and compares the result
// value, the report text and the error text with literals. put, put_pos and record lay out the
// bytes, join strings records together, and run passes them through a temporary file and collects
// both texts from memory streams. flags picks the report sections, so a test turns on just the
// ones it looks at. kFirst, kSecond and kFixture are shared constants, and the damage test alters
// copies of them. The clock is an argument as well, which keeps the availability figures
// independent of the day the tests run.
constexpr std::uint64_t kDay = 19680;  // 2023-11-19, a Sunday
constexpr std::uint64_t kMidnight = kDay * 86400;

struct Pos {
    std::int16_t lat_q;
    std::int16_t lon_q;
    std::uint8_t alt_q;
};

// Takes 13 bytes in a record plus 5 for each earlier position. The count of earlier positions is
// taken from the vector's size, so a test that needs a false count has to patch the finished
// bytes.
struct Entry {
    std::uint32_t address;
    std::uint16_t hits;
    Pos current;
    std::vector<Pos> earlier;
};

// Lowest byte first, and whatever lies above the given width is dropped: 600 in 2 bytes becomes 58
// 02.
void put(std::vector<std::uint8_t>& out, std::uint64_t v, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) {
        out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

void put_pos(std::vector<std::uint8_t>& out, const Pos& p) {
    // A negative step goes out in two's complement: -91 becomes 0xFFA5, written as A5 FF.
    put(out, static_cast<std::uint16_t>(p.lat_q), 2);
    put(out, static_cast<std::uint16_t>(p.lon_q), 2);
    put(out, p.alt_q, 1);
}

// The header takes 16 bytes: four version bytes, a 64-bit time and a 32-bit entry count. Entries
// keep the order given. Two entries, one of them with an earlier position, make 16 + 18 + 13 = 47
// bytes.
std::vector<std::uint8_t> record(std::uint64_t time, const std::vector<Entry>& entries) {
    std::vector<std::uint8_t> out = {3, 3, 3, 3};
    put(out, time, 8);
    put(out, entries.size(), 4);
    for (const Entry& e : entries) {
        put(out, e.address, 4);
        put(out, e.hits, 2);
        put(out, e.earlier.size(), 2);
        put_pos(out, e.current);
        for (const Pos& p : e.earlier) {
            put_pos(out, p);
        }
    }
    return out;
}

std::vector<std::uint8_t> join(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Runs the report over bytes in memory; returns the result, the report and the error text.
struct ReportRun {
    std::int64_t result;
    std::string out;
    std::string err;
};

ReportRun run(const std::vector<std::uint8_t>& bytes, stats::ReportRequest request,
              std::int64_t now = kMidnight + 86400 * 10) {
    std::FILE* file = std::tmpfile();
    // The stream is handed over where this write leaves it, at the end of the file, so read_stats
    // has to position it before it reads.
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    char* out_text = nullptr;
    std::size_t out_size = 0;
    char* err_text = nullptr;
    std::size_t err_size = 0;
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    const std::int64_t result = stats::read_stats(file, "fixture", request, {out, err, now});
    // The text pointers and sizes of a memory stream are valid only after a flush or close, so
    // both streams are closed before the strings are made. The buffers then belong to the caller,
    // hence the free calls below.
    std::fclose(out);
    std::fclose(err);
    std::fclose(file);
    ReportRun r{result, std::string(out_text, out_size), std::string(err_text, err_size)};
    std::free(out_text);
    std::free(err_text);
    return r;
}

stats::ReportRequest flags(unsigned f, bool json = false) {
    stats::ReportRequest r;
    r.flags = f;
    r.json = json;
    return r;
}

// 00:10:00 and 00:20:00 of the fixture day: two aircraft, then one.
const std::vector<std::uint8_t> kFirst =
    record(kMidnight + 600, {{0x4840D6, 7, {18204, -91, 70}, {{18200, -90, 68}}},
                             {0x00000A, 1, {0, 0, 0}, {}}});  // never had a position
const std::vector<std::uint8_t> kSecond =
    record(kMidnight + 1200, {{0x4840D6, 3, {18210, -95, 72}, {}}});
// Objects in one source file are initialised in the order of their definition, so this has to stay
// below kFirst and kSecond. It holds 47 + 29 = 76 bytes.
const std::vector<std::uint8_t> kFixture = join({kFirst, kSecond});

TEST(StatsReport, CommaSeparatedLinesOfAFixture) {
    // The E lines give the offset just past each record: 47 is 0x2f and 76 is 0x4c. Aircraft lines
    // keep the file's order, while the address totals come sorted. The quarter hour 0000 adds up 7
    // + 1 hits and one earlier position.
    const ReportRun r = run(kFixture, flags(kRecordLines | kAircraft | kPositions | kFilePosition |
                                            kAddressTotals | kQuarterHours));
    EXPECT_EQ(r.result, static_cast<std::int64_t>(kFixture.size()));
    EXPECT_EQ(r.out,
              "S,v03,1700352600,00:10:00UTC,2\n"
              "A,4840D6,7,1: 49.999,-0.500@35000 49.988,-0.494@34000\n"
              "A,00000A,1,0:\n"
              "E,0x2f\n"
              "S,v03,1700353200,00:20:00UTC,1\n"
              "A,4840D6,3,0: 50.015,-0.522@36000\n"
              "E,0x4c\n"
              "ACS,2\n"
              "00000A,0\n"
              "4840D6,1\n"
              "A15S,0,0\n"
              "0000,8,1\n"
              "0015,3,0\n");
    EXPECT_EQ(r.err, "");
}

TEST(StatsReport, JsonOfTheSameFixture) {
    // Positions form one flat list of latitude, longitude and altitude, the current one first. The
    // aircraft at 0,0 keeps its entry but gets an empty list.
    const ReportRun r = run(kFixture, flags(kAircraft | kPositions | kAddressTotals, true));
    EXPECT_EQ(r.out,
              "{\"stats\":{\"version\":1},\"aircraft\":["
              "{\"time\":\"00:10:00\",\"ac_count\":2, \"ac\":["
              "{\"hex\":\"4840D6\",\"hit_count\":7,\"pos_count\":1,\"positions\":["
              "49.999,-0.500,35000,49.988,-0.494,34000]},"
              "{\"hex\":\"00000A\",\"hit_count\":1,\"pos_count\":0,\"positions\":[]}]},"
              "{\"time\":\"00:20:00\",\"ac_count\":1, \"ac\":["
              "{\"hex\":\"4840D6\",\"hit_count\":3,\"pos_count\":0,\"positions\":["
              "50.015,-0.522,36000]}]}],"
              "\"ac_stats\":{\"00000A\":0,\"4840D6\":1}}");
}

TEST(StatsReport, AddressFilterLimitsOnlyTheAircraftLines) {
    // Without kPositions an aircraft line ends after the count, with no colon. The second record
    // holds just the other aircraft and so adds no line, yet both addresses stay in the totals.
    stats::ReportRequest request = flags(kAircraft | kAddressTotals);
    request.address_filter = 0x00000A;
    const ReportRun r = run(kFixture, request);
    EXPECT_EQ(r.out, "A,00000A,1,0\nACS,2\n00000A,0\n4840D6,1\n");
}

TEST(StatsReport, CallbackGetsThePresentPositions) {
    std::vector<std::tuple<unsigned, float, unsigned>> seen;
    stats::ReportRequest request = flags(kCallback);
    // The request is passed on by value, but the capture is by reference, so each copy of the
    // callback fills the same vector. Calls come in file order, an aircraft's current position
    // before its earlier ones.
    request.callback = [&](unsigned address, float latitude, float, unsigned altitude) {
        seen.emplace_back(address, latitude, altitude);
        return 0;
    };
    run(kFixture, request);
    ASSERT_EQ(seen.size(), 3u);  // 0x00000A's 0,0 is no position
    EXPECT_EQ(std::get<0>(seen[0]), 0x4840D6u);
    EXPECT_EQ(std::get<2>(seen[0]), 35000u);
    EXPECT_NEAR(std::get<1>(seen[2]), 50.015, 0.001);
}

TEST(StatsReport, DamagedAndCutFiles) {
    std::vector<std::uint8_t> bad_version = kSecond;
    bad_version[3] = 4;
    std::vector<std::uint8_t> no_time = kSecond;
    std::fill(no_time.begin() + 4, no_time.begin() + 12, 0);
    std::vector<std::uint8_t> huge_count = kSecond;  // four billion entries in 21 bytes
    std::fill(huge_count.begin() + 12, huge_count.begin() + 16, 0xFF);
    std::vector<std::uint8_t> huge_positions = kSecond;  // 65535 positions announced
    // The position count sits at bytes 6 and 7 of an entry, after the 4-byte address and the
    // 2-byte hits, and the first entry starts after the 16-byte header.
    huge_positions[16 + 6] = 0xFF;
    huge_positions[16 + 7] = 0xFF;
    // Leaves 26 of the last record's 29 bytes: the header is still whole, but its one entry is
    // not.
    const std::vector<std::uint8_t> cut(kFixture.begin(), kFixture.end() - 3);
    std::vector<std::uint8_t> trailing = kFixture;
    // One byte short of a header. The bytes would pass as version bytes, so it is their number
    // that must keep them from being read as a record.
    trailing.insert(trailing.end(), 15, 0x03);

    struct Case {
        std::vector<std::uint8_t> bytes;
        unsigned offset;
        std::int64_t result;
        const char* err;
        const char* what;
    };
    const Case cases[] = {
        {join({kFirst, bad_version}), 0, -1, "", "first and last version bytes differ"},
        {join({kFirst, no_time}), 0, -1, "", "a time of 0"},
        {join({kFirst, huge_count}), 0, -1, "X,Could not read stats data!\n",
         "entry count beyond the file"},
        {join({kFirst, huge_positions}), 0, -1, "X,Could not read stats data!\n",
         "position count beyond the file"},
        {cut, 0, -1, "X,Could not read stats data!\n", "last record cut short"},
        {trailing, 0, static_cast<std::int64_t>(kFixture.size()), "",
         "fewer than 16 trailing bytes are ignored"},
        {kFixture, static_cast<unsigned>(kFixture.size()), 0, "", "offset at the end"},
        {kFixture, static_cast<unsigned>(kFirst.size()), static_cast<std::int64_t>(kSecond.size()),
         "", "offset at the second record"},
        {kFixture, static_cast<unsigned>(kFixture.size()) + 1, -1,
         "[e]Incorrect file length/offset in fixture\n", "offset past the end"},
    };
    for (const Case& c : cases) {
        // Each row runs under two sets of sections, because the result and the error text must not
        // depend on what is printed.
        for (const unsigned f : {kRecordLines | kAircraft, kAircraft | kPositions | kHistogram}) {
            stats::ReportRequest request = flags(f | kAddressTotals);
            request.offset = c.offset;
            const ReportRun r = run(c.bytes, request);
            EXPECT_EQ(r.result, c.result) << c.what;
            EXPECT_EQ(r.err, c.err) << c.what;
            // The row with an offset past the end also gives -1 but reports no record, so it is
            // excluded here, as are the runs without record lines.
            if (c.result == -1 && c.offset == 0 && (f & kRecordLines) != 0) {
                // The records before the damage are still reported, and the summaries.
                EXPECT_EQ(r.out.rfind("S,v03,1700352600,00:10:00UTC,2\n", 0), 0u) << c.what;
                EXPECT_NE(r.out.find("ACS,"), std::string::npos) << c.what;
            }
        }
        // The JSON object is closed whatever happened.
        const ReportRun j = run(c.bytes, [&] {
            stats::ReportRequest request = flags(kAircraft | kPositions | kDirections, true);
            request.offset = c.offset;
            return request;
        }());
        // An offset past the end, 77 for 76 bytes, is left out. back() needs a text that is not
        // empty.
        if (c.offset <= c.bytes.size()) {
            EXPECT_EQ(j.out.back(), '}') << c.what;
        }
    }
}

TEST(StatsReport, MissingFile) {
    // A path that cannot be opened gives the same -1 as a damaged file.
    EXPECT_EQ(stats::read_stats("/nonexistent/stats.bin", 0, kRecordLines, 0, 0, false, {}, 0), -1);
}

TEST(StatsReport, DirectionsBandsAndLargestDistance) {
    // Reference 0,0. North about 60 NM (band 1), east about 30 NM (band 0).
    float north_nm = 0;
    util::util_calculate_heading(0, static_cast<float>(364 * stats::kLatitudeStep),
                                 static_cast<float>(stats::kLongitudeStep), -1, &north_nm);
    // Distances are compared in whole miles, rounded down. Taking them from the same heading
    // function avoids writing a figure here that depends on its earth model.
    const unsigned north_whole = static_cast<unsigned>(north_nm);
    float east_nm = 0;
    const int east_bearing =
        util::util_calculate_heading(0, static_cast<float>(stats::kLatitudeStep),
                                     static_cast<float>(91 * stats::kLongitudeStep), -1, &east_nm);
    const unsigned east_whole = static_cast<unsigned>(east_nm);
    ASSERT_EQ(east_whole / 10, 3u) << "about 30 NM east";

    // One aircraft supplies all the north points, its current position plus norths - 1 earlier
    // ones, so norths must be at least 1 or the unsigned subtraction wraps.
    auto report_of = [](unsigned norths) {
        std::vector<Pos> earlier(norths - 1, Pos{364, 0, 10});
        // lon_q 0 counts as no position, so north points carry lon_q 1 in the list too.
        for (Pos& p : earlier) {
            p.lon_q = 1;
        }
        return record(kMidnight + 600,
                      {{0x111111, 1, {364, 1, 10}, earlier}, {0x222222, 1, {1, 91, 0}, {}}});
    };

    const ReportRun three = run(report_of(3), flags(kDirections | kHistogram));
    EXPECT_NE(three.out.find("N:0,3,0,0,M,0\n"), std::string::npos) << three.out;
    EXPECT_NE(three.out.find("E:1,0,0,0,M,0\n"), std::string::npos) << three.out;
    EXPECT_NE(three.out.find("HIST,\n"), std::string::npos) << "no largest distance yet";

    // Three points in a direction leave its largest distance at 0; the fourth makes it count.
    const ReportRun four = run(report_of(4), flags(kDirections | kHistogram));
    EXPECT_NE(four.out.find("N:0,4,0,0,M," + std::to_string(north_whole) + "\n"), std::string::npos)
        << four.out;
    std::string hist = "HIST,";
    // One cell per mile below the largest distance. The north points lie at north_whole itself,
    // one past the last cell, so the single east point gives the only 1.
    for (unsigned d = 0; d < north_whole; ++d) {
        hist += d == east_whole ? ",1" : ",0";
    }
    EXPECT_NE(four.out.find(hist + "\n"), std::string::npos) << four.out;

    const ReportRun json = run(report_of(4), flags(kDirections | kPolar, true));
    // The four band counts are followed by the largest distance and the address of the aircraft
    // that reached it.
    EXPECT_NE(json.out.find("\"N\":[0,4,0,0," + std::to_string(north_whole) + ",\"111111\"]"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find(",\"polar\":[]}"), std::string::npos);

    const ReportRun polar = run(report_of(4), flags(kPolar));
    // Distances are rounded down to a multiple of 5 by the integer division: 63 / 5 * 5 is 60.
    EXPECT_NE(polar.out.find("0.000 " + std::to_string(north_whole / 5 * 5) + " 4 4 0\n"),
              std::string::npos)
        << polar.out;
    // The angle is printed in radians, so a bearing of 90 degrees would read 1.571.
    const std::string east_cell =
        fmt::format("{:.3f} {} 1 1 1\n", east_bearing * M_PI / 180, east_whole / 5 * 5);
    EXPECT_NE(polar.out.find(east_cell), std::string::npos) << polar.out;
}

TEST(StatsReport, AvailabilityWindows) {
    // Records without aircraft are enough, since availability rests on the record times alone.
    const auto at = [](unsigned minute) { return record(kMidnight + minute * 60, {}); };
    const std::vector<std::uint8_t> day = join({at(5), at(12), at(40), at(50)});
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::int64_t now;
        const char* csv;
        const char* what;
    };
    // First row: 12 minutes and 20 minutes make 32 of the 60 elapsed, 53.3 percent. Second row: 12
    // and 10 make 22 of 1440, 1.5 percent. The first window starts at 0000 although the first
    // record is from 00:05.
    const Case cases[] = {
        {day, static_cast<std::int64_t>(kMidnight + 60 * 60), "AVR,32,53.3\n0000-0012\n0040-0100\n",
         "today: a gap of 16 minutes opens a window, the last one runs on to now"},
        {day, static_cast<std::int64_t>(kMidnight + 86400 + 60),
         "AVR,22,1.5\n0000-0012\n0040-0050\n", "an earlier day counts the whole day"},
        {at(0), static_cast<std::int64_t>(kMidnight + 20), "AVR,0,0.0\n0000-0000\n",
         "just after midnight: no division by zero"},
        {join({at(1430), record(kMidnight + 86400 + 120, {})}),
         static_cast<std::int64_t>(kMidnight + 86400 * 5), "AVR,0,0.0\n2350-0002\n",
         "a window across midnight counts nothing instead of wrapping"},
    };
    for (const Case& c : cases) {
        const ReportRun r = run(c.bytes, flags(kAvailability), c.now);
        EXPECT_EQ(r.out, c.csv) << c.what;
    }
    // Same input and clock as the first row. Windows are minutes since midnight here, so 0100
    // becomes 60, and Sunday is weekday 6, which makes Monday 0.
    const ReportRun json = run(day, flags(kAvailability, true), kMidnight + 3600);
    EXPECT_EQ(json.out,
              "{\"stats\":{\"version\":1},\"availability\":{\"weekday\": 6, \"timestamp_noon\": "
              "1700395200, \"time_up\":32,\"percent\":53.3,\"windows\":[[0,12],[40,60]]}}");
}

}  // namespace
