// The table of known options and the warning for options nothing reads.

#include <sbs1tcp/settings/known_options.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <test_support/scratch_dir.h>

namespace {

using kivo::decoder::unread_command_line_options;
using kivo::decoder::unread_options_warning;
using testing::ElementsAreArray;

// Takes the arguments by value because argv needs writable char pointers, and the strings must
// stay alive and unmoved until the call returns. No program name is put in front: the function
// under test checks the first element like the others, as the one-element cases show.
std::vector<std::string> unread(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    return unread_command_line_options(argv);
}

// Expected names are cut at the "=" and compared in order, with duplicates kept: "--" and "--=x"
// give "--" twice.
TEST(KnownOptionsTest, NamesWhatNothingReadsWithoutItsValue) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> unread;
        const char* why;
    } const cases[] = {
        {{"--offline=yes", "--kivokey=ABCDEFGHIJKLMNOP", "--uat", "--?", "-h"}, {}, "all known"},
        {{"--ofline=yes"}, {"--ofline"}, "a typing error"},
        {{"--kivo-key=ABCDEFGHIJKLMNOP"}, {"--kivo-key"}, "the value stays out of the log"},
        {{"-offline=yes", "-help", "-x"}, {"-offline", "-help", "-x"}, "one hyphen is no option"},
        {{"--autostart=yes", "--dns-mode=1"}, {"--autostart", "--dns-mode"}, "only saved"},
        {{"--", "--=x"}, {"--", "--"}, "no name"},
        {{"--Offline=yes", "--offline-x"}, {"--Offline", "--offline-x"}, "names match exactly"},
        {{"receiver", "ABCDEFGHIJKLMNOP"}, {}, "not an option, so possibly a key"},
        {{"--a", "--offline=yes", "--b=1"}, {"--a", "--b"}, "in order"},
    };
    for (const auto& c : cases) {
        EXPECT_THAT(unread(c.arguments), ElementsAreArray(c.unread)) << c.why;
    }
}

TEST(KnownOptionsTest, OneWarningLine) {
    // Nothing unread gives an empty string, so a caller can print the result without a test of its
    // own.
    EXPECT_EQ(unread_options_warning({}), "");
    // The escape byte 0x1b has to come out as the four visible characters \x1B, so an argument
    // cannot send control sequences to the terminal or log.
    EXPECT_EQ(unread_options_warning({"--ofline", "--x\x1b[2J"}),
              "[main][w]Unknown command-line options, without effect: --ofline, --x\\x1B[2J\n");
}

// The option names the sources read with a literal name, as the first argument of the option
// store's look-ups and of the shell's helpers over them.
std::set<std::string> option_names_read_in(const std::string& text) {
    // The opening parenthesis belongs to each pattern, so "lc_arg(" does not also match
    // "lc_arg_bool(".
    static constexpr std::string_view kReaders[] = {
        "lc_arg(",    "lc_arg_is_set(", "lc_arg_bool(", "option_text(",
        "option_is(", "number_option(", "equals_yes("};
    std::set<std::string> names;
    for (const std::string_view reader : kReaders) {
        // The search resumes one character after the match, not after the call, so a look-up
        // nested in another's arguments is found too.
        for (auto at = text.find(reader); at != std::string::npos; at = text.find(reader, at + 1)) {
            // Blanks and line feeds are skipped because a long call may wrap before its name.
            // Declarations and calls with a variable do not start with a quote and are passed
            // over.
            auto begin = text.find_first_not_of(" \n", at + reader.size());
            if (begin == std::string::npos || text[begin] != '"') {
                continue;
            }
            const auto end = text.find('"', begin + 1);
            names.insert(text.substr(begin + 1, end - begin - 1));
        }
    }
    // The numeric look-up names its type first: lc_arg_numeric<T>("name", ...).
    for (auto at = text.find("lc_arg_numeric<"); at != std::string::npos;
         at = text.find("lc_arg_numeric<", at + 1)) {
        // If ">(" is not found, open + 2 wraps round to 1. The search below is then harmless, and
        // the check of open drops its result.
        const auto open = text.find(">(", at);
        const auto begin = text.find_first_not_of(" \n", open + 2);
        if (open != std::string::npos && begin != std::string::npos && text[begin] == '"') {
            names.insert(text.substr(begin + 1, text.find('"', begin + 1) - begin - 1));
        }
    }
    return names;
}

// A look-up added without its name in the table would make the daemon warn of an option it
// reads.
TEST(KnownOptionsTest, TheTableHoldsEveryOptionTheSourcesRead) {
    const auto known = kivo::decoder::known_option_names();
    std::set<std::string> read;
    for (const char* root : {"cpp", "bs", "timekeeping", "positioning", "libdecode"}) {
        const std::filesystem::path dir = std::filesystem::path(KIVO_SOURCE_DIR) / root;
        if (!std::filesystem::exists(dir)) {
            continue;
        }
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            const std::string path = entry.path().string();
            const bool source = path.ends_with(".cpp") || path.ends_with(".h");
            // Tests are left out because they name options that do not exist. This file's own list
            // would also mislead the scan: the text after "lc_arg(" there would yield a name of a
            // comma and blanks.
            if (!entry.is_regular_file() || !source || path.find("/tests/") != std::string::npos) {
                continue;
            }
            const auto names = option_names_read_in(read_file(path));
            read.insert(names.begin(), names.end());
        }
    }
    // Without a lower bound, a wrong source root or renamed helpers would leave the set empty and
    // the loop below would pass unseen.
    EXPECT_GT(read.size(), 60u) << "the scan finds the look-ups";
    // The check goes one way: a table entry that no source reads is not reported here.
    for (const auto& name : read) {
        EXPECT_NE(std::find(known.begin(), known.end(), name), known.end()) << name;
    }
}

}  // namespace
