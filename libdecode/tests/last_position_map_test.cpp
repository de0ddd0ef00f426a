// The last-position file: layout, damage, links, clock edge cases and save timing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <test_support/watchdog.h>
#include "libdecode/last_position_map.h"
#include "libdecode/mode_s.h"

namespace kivo::libdecode {
namespace {

namespace file = last_position_file;
constexpr std::int64_t kNow = 1'750'000'000;
constexpr std::int64_t kThirtyDays = 2'592'000;

// A path that cannot be opened gives an empty vector and no error, because an iterator over an
// unopened stream is at its end straight away. The save-timing test relies on this to read a file
// that does not exist yet as empty.
std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// The clock handed to the serialiser is marked not valid, so the entry's age plays no part and a
// record can carry a stamp as old as a test needs.
std::vector<std::uint8_t> record(std::uint32_t address, double lat, double lon, std::int32_t alt,
                                 std::uint32_t time) {
    LastPositionMap one{{address, {lat, lon, alt, time}}};
    return file::serialise(one, {0, false});
}

// A record with the address field as given, which the writer would never produce itself.
std::vector<std::uint8_t> raw_record(std::uint32_t address, double lat, double lon) {
    // The address goes in as 1 and is overwritten afterwards in the first four bytes, lowest byte
    // first: 0x80000001 becomes 01 00 00 80. Latitude and longitude take the normal way, so NaN
    // and infinity reach the bytes as well.
    auto bytes = record(1, lat, lon, 0, static_cast<std::uint32_t>(kNow));
    for (int i = 0; i < 4; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(address >> (8 * i));
    }
    return bytes;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

class LastPositionFile : public ::testing::Test {
protected:
    void SetUp() override {
        // The test's own name is part of the path, so two tests do not share a file. The remove
        // clears what an aborted run may have left, since several tests start from a missing file.
        path = ::testing::TempDir() + "/lpmap_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        std::remove(path.c_str());
        use_clock(decoder, kNow, true);
    }
    void TearDown() override { std::remove(path.c_str()); }

    void use_clock(cModeS& d, std::int64_t now, bool valid) {
        // The wall clock is captured by value and stays fixed until use_clock() is called again.
        // The steady clock reads the fixture's member through this, so assigning steady moves it
        // for a decoder that is already set up.
        d.setLastPositionClocks({[now, valid] {
                                     return sProgramTime{now, valid};
                                 },
                                 [this] { return steady; }});
    }

    // updateLastPos() also starts the periodic save, so a call here can write the file. While
    // steady stays at 0 none is due, and the tests save by hand.
    void record_position(cModeS& d, std::uint32_t address, double lat, double lon) {
        sAircraft a;
        a.address = address;
        a.lat = lat;
        a.lon = lon;
        a.altitude = 400;
        d.updateLastPos(a);
    }

    std::string path;
    // Steady time in nanoseconds. It is declared before decoder and so outlives it, which matters
    // because the decoder's clock callback reads it.
    std::int64_t steady = 0;
    cModeS decoder{nullptr};
};

TEST_F(LastPositionFile, LayoutIsLittleEndianFieldByField) {
    // The four bytes of the stamp differ, so a wrong byte order shows. -300 is 0xFFFFFED4 in two's
    // complement. The fields take 4 + 8 + 8 + 4 + 4 = 28 bytes with no padding between them.
    const auto bytes = record(0x4840D6, 1.0, -2.0, -300, 0x01020304);
    ASSERT_EQ(bytes.size(), file::kRecordSize);
    const std::vector<std::uint8_t> expected = {
        0xD6, 0x40, 0x48, 0x00,                    // address
        0,    0,    0,    0,    0, 0, 0xF0, 0x3F,  // 1.0
        0,    0,    0,    0,    0, 0, 0x00, 0xC0,  // -2.0
        0xD4, 0xFE, 0xFF, 0xFF,                    // -300
        0x04, 0x03, 0x02, 0x01,                    // time
    };
    EXPECT_EQ(bytes, expected);
}

TEST_F(LastPositionFile, RoundTripAtTheThirtyDayBoundary) {
    decoder.enableLastPositionMap(path);
    LastPositionMap seeded = {
        {0x000001, {51.5, -0.25, 100, static_cast<std::uint32_t>(kNow)}},
        {0x000002, {52.0, 4.75, 200, static_cast<std::uint32_t>(kNow - kThirtyDays)}},
        {0x000003, {53.0, 5.0, 300, static_cast<std::uint32_t>(kNow - kThirtyDays - 1)}},
    };
    // The invalid clock lets the third entry, 2,592,001 s old, into the file. A save under a valid
    // clock would have dropped it, and the load would have nothing to skip.
    write_file(path, file::serialise(seeded, {0, false}));
    ASSERT_TRUE(decoder.loadLastPositionMap());
    sAircraft a;
    a.address = 0x000001;
    EXPECT_EQ(decoder.findLastPos(a),
              (last_ac_pos_t{51.5, -0.25, 100, static_cast<std::uint32_t>(kNow)}));
    a.address = 0x000002;
    EXPECT_FALSE(decoder.findLastPos(a)) << "exactly 30 days old: skipped by a load";
    a.address = 0x000003;
    EXPECT_FALSE(decoder.findLastPos(a));

    // A save keeps an entry exactly 30 days old and drops an older one.
    cModeS saver(nullptr);
    use_clock(saver, kNow, true);
    // The saver does not load the seeded file, so its map holds just the two entries recorded
    // here, and its save replaces the three seeded records.
    saver.enableLastPositionMap(path);
    record_position(saver, 0x000010, 51.47, -0.4543);
    // Moving the clock between the two calls ages the first entry: it is stamped kNow and the
    // second kNow + 2,592,000, so at the save their ages are exactly 30 days and 0.
    use_clock(saver, kNow + kThirtyDays, true);
    record_position(saver, 0x000011, 40.0, -73.0);
    ASSERT_TRUE(saver.saveLastPositionMap());
    const auto bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 2 * file::kRecordSize) << "both written";

    cModeS reader(nullptr);
    use_clock(reader, kNow + kThirtyDays, true);
    reader.enableLastPositionMap(path);
    // The two limits differ by one second. A load skips an entry of 30 days or more, a save drops
    // one of more than 30 days, so a record can be written and still be skipped by the next load.
    ASSERT_TRUE(reader.loadLastPositionMap());
    a.address = 0x000010;
    EXPECT_FALSE(reader.findLastPos(a)) << "the boundary entry is not loaded back";
    a.address = 0x000011;
    const auto entry = reader.findLastPos(a);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->lat, static_cast<double>(40.0f));
    EXPECT_EQ(entry->altitude, 400);
    // hadPosition() gives its answer twice, as the return value and in the aircraft's had_position
    // field.
    EXPECT_TRUE(reader.hadPosition(a));
    EXPECT_EQ(a.had_position, 1);

    // The saver still holds both entries in memory. One second more makes the first 2,592,001 s
    // old, past the limit, while the second is 1 s old and stays.
    use_clock(saver, kNow + kThirtyDays + 1, true);
    ASSERT_TRUE(saver.saveLastPositionMap());
    EXPECT_EQ(read_file(path).size(), file::kRecordSize) << "older than 30 days: pruned";
}

TEST_F(LastPositionFile, DamagedFilesKeepTheRecordsBeforeTheDamage) {
    const auto good1 = record(0x000001, 1, 1, 0, static_cast<std::uint32_t>(kNow));
    const auto good2 = record(0x000002, 2, 2, 0, static_cast<std::uint32_t>(kNow));
    // Same address as good1 with another latitude, so a 9 in the map tells that the later record
    // replaced the earlier one.
    const auto later = record(0x000001, 9, 9, 0, static_cast<std::uint32_t>(kNow));
    const auto flagged = raw_record(0x80000001u, 3, 3);
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInf = std::numeric_limits<double>::infinity();
    // In the rows with a flagged, NaN or infinite field an intact good2 follows the damage. A
    // parser that skipped the bad record and went on would return {1, 2} there instead of {1}. For
    // the empty file lat_of_1 is not compared.
    const struct {
        std::vector<std::uint8_t> bytes;
        std::set<std::uint32_t> addresses;
        double lat_of_1;
        const char* what;
    } cases[] = {
        {concat({good1, good2, later}), {1, 2}, 9, "a later record for an address wins"},
        {concat({good1, std::vector<std::uint8_t>(good2.begin(), good2.end() - 1)}),
         {1},
         1,
         "truncated last record"},
        {concat({good1, flagged, good2}), {1}, 1, "flagged address ends the file"},
        {concat({good1, raw_record(2, kNaN, 2), good2}), {1}, 1, "a NaN latitude ends the file"},
        {concat({good1, raw_record(2, 2, -kInf), good2}),
         {1},
         1,
         "an infinite longitude ends the file"},
        {{}, {}, 0, "empty file"},
    };
    for (const auto& c : cases) {
        LastPositionMap map;
        file::parse(c.bytes, {kNow, true}, map);
        std::set<std::uint32_t> addresses;
        for (const auto& [address, entry] : map) {
            addresses.insert(address);
        }
        EXPECT_EQ(addresses, c.addresses) << c.what;
        // Without this check map[1] would insert a default entry for a missing address and compare
        // that.
        if (map.contains(1)) {
            EXPECT_EQ(map[1].lat, c.lat_of_1) << c.what;
        }
    }
}

TEST_F(LastPositionFile, PlantedFifoOrLinkIsNotLoadedAndNeverBlocks) {
    const std::string victim = path + ".victim";
    write_file(victim, record(1, 1, 1, 0, static_cast<std::uint32_t>(kNow)));
    const struct {
        bool fifo;
        const char* line;
    } cases[] = {
        {true, " is not a regular file, not loaded"},
        {false, " is a symbolic link, not loaded"},
    };
    for (const auto& c : cases) {
        // The FIFO of the first case is still at the path, and symlink() fails on a name that
        // exists. remove() deletes a link itself and not the file it points to.
        std::remove(path.c_str());
        ASSERT_EQ(c.fifo ? ::mkfifo(path.c_str(), 0600) : ::symlink(victim.c_str(), path.c_str()),
                  0);
        cModeS loader(nullptr);
        loader.enableLastPositionMap(path);
        testing::internal::CaptureStderr();
        // Opening a FIFO for reading blocks until a writer appears, so the load runs under a
        // ten-second watchdog.
        within(std::chrono::seconds(10), [&] { EXPECT_FALSE(loader.loadLastPositionMap()); });
        EXPECT_THAT(testing::internal::GetCapturedStderr(),
                    ::testing::HasSubstr("Last-position file " + path + c.line));
        // The victim holds a valid record for address 1, so finding it here would mean that the
        // link had been followed.
        sAircraft a;
        a.address = 1;
        EXPECT_FALSE(loader.findLastPos(a));
    }
    std::remove(victim.c_str());
}

TEST_F(LastPositionFile, LoadIsBoundedInRecords) {
    std::vector<std::uint8_t> bytes;
    // The addresses are distinct, so the size of the map equals the number of records stored, and
    // the ten extra ones would show in it.
    for (std::uint32_t i = 0; i < file::kMaxRecords + 10; ++i) {
        const auto r = record(i, 0, 0, 0, static_cast<std::uint32_t>(kNow));
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    LastPositionMap map;
    EXPECT_EQ(file::parse(bytes, {kNow, true}, map), file::kMaxRecords);
    EXPECT_EQ(map.size(), file::kMaxRecords);
}

TEST_F(LastPositionFile, FlaggedAddressesAreNeverStoredSoNoRecordIsLost) {
    decoder.enableLastPositionMap(path);
    // parse() ends the file at a flagged address, so a flagged entry written by a save would cost
    // the records after it on the next load. The flags, bits 31 and 29, lie above the 24 address
    // bits. The fifty plain addresses must come back complete.
    record_position(decoder, 0x80000000u | 0x123456, 10, 10);  // DF18 CF1
    record_position(decoder, 0x20000000u | 0x123457, 11, 11);  // DF18 CF5
    for (std::uint32_t address = 1; address <= 50; ++address) {
        record_position(decoder, address, 12, 12);
    }
    ASSERT_TRUE(decoder.saveLastPositionMap());
    cModeS reader(nullptr);
    use_clock(reader, kNow, true);
    reader.enableLastPositionMap(path);
    ASSERT_TRUE(reader.loadLastPositionMap());
    sAircraft a;
    for (std::uint32_t address = 1; address <= 50; ++address) {
        a.address = address;
        EXPECT_TRUE(reader.findLastPos(a)) << address;
    }
    a.address = 0x80000000u | 0x123456;
    EXPECT_FALSE(reader.findLastPos(a));
}

// A board without a real-time clock starts near 1970 until its clock is synchronised.
TEST_F(LastPositionFile, ClockNearTheEpochNeitherSkipsNorPrunes) {
    LastPositionMap seeded = {
        {0x000001, {51.5, -0.25, 100, static_cast<std::uint32_t>(kNow)}},
        {0x000002, {52.0, 4.75, 200, static_cast<std::uint32_t>(kNow - 10 * kThirtyDays)}},
    };
    write_file(path, file::serialise(seeded, {0, false}));
    cModeS booting(nullptr);
    use_clock(booting, 40, false);
    booting.enableLastPositionMap(path);
    ASSERT_TRUE(booting.loadLastPositionMap());
    sAircraft a;
    a.address = 0x000001;
    EXPECT_TRUE(booting.findLastPos(a)) << "a future-looking record is kept";
    a.address = 0x000002;
    EXPECT_TRUE(booting.findLastPos(a)) << "ages are unknown: nothing is skipped";
    // The save runs under the same invalid clock and has to write both entries back, or a restart
    // before the clock is synchronised would empty the file.
    ASSERT_TRUE(booting.saveLastPositionMap());
    EXPECT_EQ(read_file(path).size(), 2 * file::kRecordSize) << "nothing is pruned";

    // Signed ages: a valid clock near the epoch skips nothing written later either.
    LastPositionMap map;
    // The first record's age is 40 - 1,750,000,000 = -1,749,999,960 s, which is below the limit.
    // In unsigned 32-bit arithmetic it would be 2,544,967,336 s and the record would be skipped.
    file::parse(read_file(path), {40, true}, map);
    EXPECT_EQ(map.size(), 2u);
}

// Stamps past 2^31 (2038-01-19T03:14:08Z) age like any others: the file's 32 bits hold them.
TEST_F(LastPositionFile, StampsPast2038KeepTheirAge) {
    constexpr std::int64_t kLater = 2'147'484'648;  // 2^31 + 1000 s
    const auto stamped = [](std::uint32_t time) {
        last_ac_pos_t entry{51.5, -0.25, 100};
        entry.time = time;
        return entry;
    };
    // Read as a signed 32-bit number, the first stamp would be -2,147,482,658 and its age
    // 4,294,967,306 s instead of 10 s, so the entry would be skipped.
    LastPositionMap seeded = {
        {0x000001, stamped(2'147'484'638u)},  // 10 s old
        {0x000002, stamped(2'147'483'638u)},  // 1010 s old, before 2^31
        {0x000003, stamped(2'144'892'648u)},  // exactly 30 days old
    };
    LastPositionMap map;
    file::parse(file::serialise(seeded, {0, false}), {kLater, true}, map);
    EXPECT_EQ(map.size(), 2u);
    EXPECT_TRUE(map.contains(0x000001));
    EXPECT_TRUE(map.contains(0x000002));
    EXPECT_FALSE(map.contains(0x000003));
}

TEST_F(LastPositionFile, SaveReplacesTheFileAndNeverFollowsALink) {
    const std::string target = path + ".target";
    write_file(target, {1, 2, 3});
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    decoder.enableLastPositionMap(path);
    EXPECT_FALSE(decoder.loadLastPositionMap()) << "a link at the path is not read";
    record_position(decoder, 0x000001, 1, 1);
    // The save puts a new file under the name instead of writing into what the name refers to,
    // which is why the three bytes of the target survive.
    ASSERT_TRUE(decoder.saveLastPositionMap());
    EXPECT_EQ(read_file(target), (std::vector<std::uint8_t>{1, 2, 3})) << "link target untouched";
    // lstat() describes the path itself. stat() would follow a link and report a regular file even
    // if the link were still in place.
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the new file";
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(path).size(), file::kRecordSize);
    // TearDown() removes path alone, so the extra file has to go here.
    std::remove(target.c_str());
}

TEST_F(LastPositionFile, OffOrWithoutAFile) {
    EXPECT_FALSE(decoder.loadLastPositionMap()) << "map off";
    EXPECT_FALSE(decoder.saveLastPositionMap()) << "map off";
    record_position(decoder, 0x000001, 1, 1);
    sAircraft a;
    a.address = 0x000001;
    EXPECT_FALSE(decoder.hadPosition(a)) << "map off, even with the address held";
    EXPECT_EQ(a.had_position, 0);

    decoder.enableLastPositionMap(path);
    EXPECT_FALSE(decoder.loadLastPositionMap()) << "no file yet";
    cModeS unwritable(nullptr);
    // The directory does not exist, so no file can be created in it, and the save reports this
    // through its return value.
    unwritable.enableLastPositionMap(::testing::TempDir() + "/no/such/dir/lpmap.bin");
    EXPECT_FALSE(unwritable.saveLastPositionMap());
}

TEST_F(LastPositionFile, SavesEveryTwoMinutesFromThePositionPath) {
    decoder.enableLastPositionMap(path);
    record_position(decoder, 0x000001, 1, 1);
    EXPECT_TRUE(read_file(path).empty()) << "not due yet";
    // Exactly 120 s in nanoseconds, which already counts as due. The entry is stored before the
    // save starts, so the file holds the second aircraft too.
    steady = 120'000'000'000;
    record_position(decoder, 0x000002, 2, 2);
    EXPECT_EQ(read_file(path).size(), 2 * file::kRecordSize);
    // The steady clock has not moved since the last save, so this entry stays out of the file for
    // now.
    record_position(decoder, 0x000003, 3, 3);
    EXPECT_EQ(read_file(path).size(), 2 * file::kRecordSize) << "next save 120 s later";
}

TEST(Airports, CommitOnceAndNearestDistance) {
    cModeS decoder(nullptr);
    EXPECT_EQ(decoder.getClosestAptDistanceNm(51.5, 0.0), 99'999.0) << "not committed";
    constexpr double kNmPerDegreeLat = 60.10780;
    // 3 / 60.1078 is 0.0499 degrees north of the query point. This airport is not under 2 NM, so
    // the search goes on and finds the second one at 1 NM.
    EXPECT_TRUE(decoder.addAirport(51.5 + 3 / kNmPerDegreeLat, 0.0));
    EXPECT_TRUE(decoder.addAirport(51.5 + 1 / kNmPerDegreeLat, 0.0));
    EXPECT_EQ(decoder.getClosestAptDistanceNm(51.5, 0.0), 99'999.0) << "still not committed";
    EXPECT_TRUE(decoder.commitAirports());
    EXPECT_FALSE(decoder.commitAirports());
    EXPECT_FALSE(decoder.addAirport(51.5, 0.0));
    EXPECT_NEAR(decoder.getClosestAptDistanceNm(51.5, 0.0), 1.0, 1e-3);

    cModeS first_close(nullptr);
    // The second airport is nearer, yet the first already ends the search. The result is therefore
    // not a strict minimum, and it depends on the order of the addAirport() calls.
    first_close.addAirport(51.5 + 1.5 / kNmPerDegreeLat, 0.0);
    first_close.addAirport(51.5 + 0.5 / kNmPerDegreeLat, 0.0);
    first_close.commitAirports();
    EXPECT_NEAR(first_close.getClosestAptDistanceNm(51.5, 0.0), 1.5, 1e-3)
        << "the first one under 2 NM ends the search";

    cModeS empty(nullptr);
    // A committed empty list gives the same distance as no list, so the number alone does not tell
    // the two apart.
    empty.commitAirports();
    EXPECT_EQ(empty.getClosestAptDistanceNm(51.5, 0.0), 99'999.0);
}

}  // namespace
}  // namespace kivo::libdecode
