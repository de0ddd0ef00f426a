// The configuration loader's rules on a fixture file, and missing or unreadable files.

#include <string>
#include <unordered_map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libcommon/options.h>

#include <test_support/scratch_dir.h>

namespace {

using libcommon_impl::read_config;
using Map = std::unordered_map<std::string, std::string>;

// A null key marks a line that must leave no entry, and its value is then never read. An empty key
// is different: it is a real entry stored under "".
struct ConfigLine {
    const char* text;  // one line of the file, without its line feed
    const char* key;   // null: the line stores nothing
    const char* value;
    const char* why;
};

// One file exercising every rule of the loader; rows are written in this order.
const ConfigLine kFixture[] = {
    {"receiver=beast-tcp", "receiver", "beast-tcp", "plain pair"},
    {"  host  =  127.0.0.1  ", "host", "127.0.0.1", "key trimmed, blanks before value skipped"},
    {"\tpath\t=\t/dev/tty", "path", "/dev/tty", "tabs are white space too"},
    {"quoted = \"a b ; c\" ; comment", "quoted", "a b ; c", "double quotes keep blanks and ;"},
    {"single = 'say \"hi\"'", "single", "say \"hi\"", "single quotes may hold double ones"},
    {"after = \"x\"trailing", "after", "x", "text after the closing quote is ignored"},
    {"unclosed = \"runs to the end", "unclosed", "runs to the end", "unclosed quote"},
    {"unquoted = first second", "unquoted", "first", "an unquoted value stops at a blank"},
    {"semicolon=abc;def", "semicolon", "abc", "; starts a comment"},
    {"control=a\x01z", "control", "a", "control bytes end an unquoted value"},
    {"empty=", "empty", "", "nothing after the equals sign"},
    {"blanks=    ", "blanks", "", "only blanks after the equals sign"},
    {"crlf=value\r", "crlf", "value", "a carriage return ends an unquoted value"},
    {"crlf_key \r= v", "crlf_key", "v", "a carriage return in the key is trimmed"},
    {"utf8=Z\xC3\xBCrich", "utf8", "Z\xC3\xBCrich", "UTF-8 bytes are not control bytes"},
    {"utf8_lead=\xC3\x9C"
     "ber",
     "utf8_lead",
     "\xC3\x9C"
     "ber",
     "a leading UTF-8 byte is kept"},
    {"utf8_quoted = \"caf\xC3\xA9 \xE2\x82\xAC\"", "utf8_quoted", "caf\xC3\xA9 \xE2\x82\xAC",
     "UTF-8 inside quotes"},
    {"  #hash=v", "#hash", "v", "a # after blanks is not a comment"},
    {"   = nokey", "", "nokey", "blanks then an equals sign: the empty key"},
    {"dup=first", "dup", "first", "first occurrence of a key"},
    {"dup=second", nullptr, nullptr, "a later occurrence is dropped"},
    {"# comment=ignored", nullptr, nullptr, "comment"},
    {"", nullptr, nullptr, "empty line"},
    {"=value", nullptr, nullptr, "invalid: equals sign first"},
    {"no equals here", nullptr, nullptr, "invalid: no equals sign"},
    {"last=line", "last", "line", "the last line without a line feed"},
};

// The file's text and the expected map are both built from the one table, so a new loader rule
// needs only a new row. A row with a null key adds its text to the file but nothing to the map.
TEST(ReadConfigTest, FixtureCoversEveryLoaderRule) {
    ScratchDir dir;
    std::string content;
    Map expected;
    for (const auto& line : kFixture) {
        content += line.text;
        content += '\n';
        if (line.key != nullptr) {
            // emplace keeps the entry already there, which matches the loader's own rule that the
            // first occurrence of a key wins.
            expected.emplace(line.key, line.value);
        }
    }
    content.pop_back();  // the last line ends without a line feed
    const std::string path = dir.file("kivofeed.ini");
    write_file(path, content);

    Map loaded;
    // Capturing has to start before the load, since invalid lines are reported on stderr while the
    // file is being read.
    testing::internal::CaptureStderr();
    read_config(path, loaded);
    const std::string errors = testing::internal::GetCapturedStderr();

    // Checking row by row first lets a failure name the rule that broke. The key's presence is
    // asserted before at(), which would throw on a missing key.
    for (const auto& line : kFixture) {
        if (line.key != nullptr) {
            SCOPED_TRACE(line.why);
            ASSERT_TRUE(loaded.contains(line.key)) << line.key;
            EXPECT_EQ(loaded.at(line.key), line.value);
        }
    }
    // The loop above only looks for keys that should exist. Comparing the whole maps also catches
    // extra entries, such as one made from the comment line.
    EXPECT_EQ(loaded, expected);
    // The exact text shows that only the two invalid lines are reported, in file order. The
    // comment, the empty line and the dropped duplicate pass silently.
    EXPECT_EQ(errors,
              "libcommon read_config invalid line - =value\n"
              "libcommon read_config invalid line - no equals here\n");
}

TEST(ReadConfigTest, KeepsKeysAlreadyInTheMap) {
    ScratchDir dir;
    const std::string path = dir.file("a.ini");
    write_file(path, "old=file\nnew=file\n");
    // Values already in the map win over the file, so "old" stays "before" and only "new" is
    // added. A caller can therefore fill in its own settings first and load the file afterwards.
    Map map{{"old", "before"}};
    read_config(path, map);
    EXPECT_EQ(map, (Map{{"old", "before"}, {"new", "file"}}));
}

TEST(ReadConfigTest, MissingFileIsReportedAndChangesNothing) {
    ScratchDir dir;
    const std::string path = dir.file("absent.ini");
    // The map starts with one entry to show that a failed load neither clears nor alters what the
    // caller had.
    Map map{{"kept", "1"}};
    testing::internal::CaptureStderr();
    read_config(path, map);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "libcommon read_config failed - " + path + "\n");
    EXPECT_EQ(map, (Map{{"kept", "1"}}));
}

TEST(ReadConfigTest, UnreadablePathIsReported) {
    ScratchDir dir;
    Map map;
    testing::internal::CaptureStderr();
    // A directory serves as the unreadable file: the path exists, but its content cannot be read
    // as text. The loader must report it with the same message as a missing file instead of
    // treating it as an empty configuration.
    read_config(dir.path().string(), map);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "libcommon read_config failed - " + dir.path().string() + "\n");
    EXPECT_TRUE(map.empty());
}

}  // namespace
