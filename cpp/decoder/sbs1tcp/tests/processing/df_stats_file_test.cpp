// The downlink format counts and the file they are rewritten into in place.

#include <sbs1tcp/processing/df_stats_file.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include <test_support/scratch_dir.h>

namespace {

using kivo::decoder::DfCounts;
using kivo::decoder::DfStatsFile;

// The old content is 300 bytes, longer than the 128 the counts take (32 entries of four bytes), so
// anything left of it would show in the size check.
TEST(DfStatsFileTest, RewritesItsBytesInPlace) {
    ScratchDir dir;
    const std::string path = dir.file("stats.bin");
    write_file(path, std::string(300, 'x'));
    DfStatsFile file;
    ASSERT_TRUE(file.open(path));
    EXPECT_EQ(read_file(path), "") << "emptied like a file opened for writing";
    DfCounts counts{};
    // Four different bytes make the stored order visible: 0x04030201 must come out low byte first,
    // as 01 02 03 04.
    counts[0] = 0x04030201;
    counts[31] = 0xffffffff;
    ASSERT_TRUE(file.write(counts));
    // Entry 31 fills bytes 124 to 127, and going from ffffffff to 7 proves that the second write
    // replaces all four of them.
    counts[31] = 7;
    ASSERT_TRUE(file.write(counts));
    const std::string bytes = read_file(path);
    ASSERT_EQ(bytes.size(), 128u) << "rewritten at offset 0, never longer";
    EXPECT_EQ(bytes.substr(0, 4), "\x01\x02\x03\x04");
    // The length is given because the expected bytes hold NULs, at which a plain literal would
    // end.
    EXPECT_EQ(bytes.substr(124), std::string("\x07\x00\x00\x00", 4));
    file.close();
    file.close();
    EXPECT_FALSE(file.write(counts)) << "closed";
}

TEST(DfStatsFileTest, RefusesWhatIsNotAPlainFile) {
    ScratchDir dir;
    const std::string victim = dir.file("victim");
    write_file(victim, "keep me");
    const std::string link = dir.file("link.bin");
    std::filesystem::create_symlink(victim, link);
    const std::string fifo = dir.file("fifo.bin");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir.file("dir.bin"));
    // Opening a FIFO for writing normally blocks until a reader comes, and none does here, so a
    // blocking open would hang the test. The last path lacks its parent directory.
    for (const std::string& path : {link, fifo, dir.file("dir.bin"), dir.file("no/such.bin")}) {
        DfStatsFile file;
        EXPECT_FALSE(file.open(path)) << path << ": refused at once, without blocking";
        EXPECT_FALSE(file.is_open()) << path;
    }
    EXPECT_EQ(read_file(victim), "keep me") << "a symbolic link's target is not truncated";
}

TEST(DfCountsTest, TakingTheCountsLosesNoIncrement) {
    kivo::decoder::DfCounters counters{};
    constexpr std::uint64_t kIncrements = 300000;
    std::atomic<int> running{2};
    const auto count = [&] {
        for (std::uint64_t i = 0; i < kIncrements; ++i) {
            counters[17].fetch_add(1, std::memory_order_relaxed);
        }
        // Counted down after the thread's last increment, so the taking loop runs until both
        // threads have finished adding.
        --running;
    };
    std::thread first(count);
    std::thread second(count);
    // Taken as fast as possible while both count, so takes and increments overlap often.
    std::uint64_t taken = 0;
    while (running.load() > 0) {
        taken += kivo::decoder::take_df_counts(counters)[17];
    }
    first.join();
    second.join();
    // Increments made after the loop's last take are still in the counters. Once both threads are
    // joined, this take collects them and the sum must be exactly 600000.
    taken += kivo::decoder::take_df_counts(counters)[17];
    EXPECT_EQ(taken, 2 * kIncrements);
}

TEST(DfCountsTest, TextIsLowercaseHexWithoutPadding) {
    DfCounts counts{};
    counts[0] = 0xab;
    counts[4] = 0xffffffff;
    EXPECT_EQ(kivo::decoder::df_counts_text(counts),
              "ab,0,0,0,ffffffff,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0");
}

}  // namespace
