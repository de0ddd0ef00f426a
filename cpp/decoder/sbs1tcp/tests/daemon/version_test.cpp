// The version strings: the runtime OS from os-release and characters that would break a query.

#include <sbs1tcp/daemon/version.h>

#include <gtest/gtest.h>

#include <test_support/scratch_dir.h>

namespace {

TEST(VersionTest, RuntimeOsFromOsRelease) {
    // Identifier and version are joined by an equals sign and the file's quotes stay: ID=raspbian
    // with VERSION_ID="11" gives raspbian="11".
    struct Case {
        const char* file;  // null: no file
        const char* expected;
        const char* why;
    } const cases[] = {
        {"ID=raspbian\nVERSION_ID=\"11\"\n", "raspbian=\"11\"", "the version keeps its ="},
        {nullptr, "", "no os-release file"},
        {"ID=debian\n", "debian", "only an identifier"},
        {"VERSION_ID=\"12\"\n", "=\"12\"", "only a version"},
        {"ID=debian\nVERSION_ID=\"12 (bookworm)\"\n", "debian=\"12(bookworm)\"",
         "blanks are removed"},
        {"ID=a\nID=b\nVERSION_ID=1\nVERSION_ID=2\n", "b=2", "later lines replace earlier"},
        {"ID_LIKE=debian\nID=x\n", "x", "ID_LIKE is not ID"},
        {"ID=\n", "", "an empty identifier"},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("os-release");
        // Every row uses the same path, so the file of the row before must go; otherwise the row
        // without a file would read the first row's raspbian.
        std::remove(path.c_str());
        if (c.file != nullptr) {
            write_file(path, c.file);
        }
        EXPECT_EQ(kivo::decoder::version_runtime_os(path), c.expected) << c.why;
    }
}

// The blank, the line feed, the percent sign and the ampersand go, while the equals sign stays.
TEST(VersionTest, PurifyRemovesQueryBreakingCharacters) {
    EXPECT_EQ(kivo::decoder::purify_string("a b\n%c&d=e"), "abcd=e");
}

}  // namespace
