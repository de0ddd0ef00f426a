// Descriptor ownership and file replacement, both when it works and when it fails.

#include "libdecode/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <test_support/scratch_dir.h>

namespace kivo::file_io {
namespace {

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFd, OwnershipFollowsMovesAndEndsWithTheLastOwner) {
    int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(raw, 0);
    {
        UniqueFd first(raw);
        UniqueFd second(std::move(first));
        EXPECT_EQ(first.get(), -1);
        EXPECT_EQ(second.get(), raw);
        UniqueFd third;
        third = std::move(second);
        EXPECT_TRUE(is_open(raw));
    }
    EXPECT_FALSE(is_open(raw));

    UniqueFd closed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(closed.close());
    EXPECT_EQ(closed.get(), -1);
    EXPECT_FALSE(closed.close());  // nothing left to close
}

// Each caller's choice: the configuration save sets the mode and syncs, the last-position
// save takes the defaults.
TEST(ReplaceFile, NewContentReplacesTheOldWithNothingLeftBeside) {
    const ScratchDir dir;
    const std::string target = dir.file("settings.ini");
    write_file(target, "old text that is longer than the new one\n");
    for (const ReplaceOptions& options :
         {ReplaceOptions{.mode = 0640, .sync = true}, ReplaceOptions{}}) {
        const std::string text = options.sync ? "synced\n" : "plain\n";
        ASSERT_TRUE(replace_file(target, text.data(), text.size(), options));
        EXPECT_EQ(read_file(target), text);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, options.mode.value_or(0600));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }
}

TEST(ReplaceFile, FailureKeepsWhatWasThereAndRemovesTheTemporaryFile) {
    const ScratchDir dir;
    // The rename over a directory fails after the temporary file was written.
    const std::string directory = dir.file("occupied");
    std::filesystem::create_directory(directory);
    write_file(directory + "/inside", "kept");
    EXPECT_FALSE(replace_file(directory, "x", 1, {.mode = std::nullopt, .sync = true}));
    EXPECT_EQ(read_file(directory + "/inside"), "kept");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    // No temporary file can be made where the directory is missing.
    EXPECT_FALSE(replace_file(dir.file("missing/file"), "x", 1, {}));
}

}  // namespace
}  // namespace kivo::file_io
