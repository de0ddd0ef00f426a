// The sign-up wizard's input: e-mail validation, numbers and choices, the end of input.

#include <sbs1tcp/signup/signup_input.h>

#include <gtest/gtest.h>

#include <sstream>

namespace kivo::decoder::signup {
namespace {

TEST(SignupInput, EmailValidation) {
    struct Row {
        const char* email;
        bool valid;
    };
    const Row rows[] = {
        {"a@bc", true},          // shortest valid: two characters after the "@"
        {"ab@c\xc3\xa9", true},  // bytes above 0x7f are letters of other scripts
        {"@bc", false},          // nothing before the "@"
        {"a@b", false},          // one character after it
        {"a@b@c", false},        // two of them
        {"a b@cd", false},       // a blank
        {"a@cd\t", false},       // a control byte
        {"abcd", false},         // no "@"
        {"", false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(validate_email(row.email), row.valid) << row.email;
    }
}

TEST(SignupInput, NumbersAndChoices) {
    // One line per call; each answer below is read with maximum 6 and default 3.
    struct Row {
        const char* line;
        int value;
    };
    const Row rows[] = {
        {"", 3},  // empty: the default
        {"4", 4},
        {"  5 apples", 5},  // blanks before skipped, text after ignored
        {"7", 0},           // above the maximum
        {"0", 0},           // below 1
        {"-2", 0},
        {"x4", 0},                    // no number
        {"99999999999999999999", 0},  // beyond long
    };
    for (const Row& row : rows) {
        std::istringstream in(std::string(row.line) + "\n");
        EXPECT_EQ(read_option(in, 6, 3), row.value) << row.line;
    }
    std::istringstream in("\n\nyes\nYes\nno\nmaybe\n");
    EXPECT_EQ(read_bool(in, true), true);    // empty: the default
    EXPECT_EQ(read_bool(in), std::nullopt);  // empty without a default: ask again
    EXPECT_EQ(read_bool(in), true);
    EXPECT_EQ(read_bool(in, false), std::nullopt);  // only the exact words
    EXPECT_EQ(read_bool(in), false);
    EXPECT_EQ(read_one_of(in, {"maybe", "never"}), "maybe");
}

TEST(SignupInput, EndOfInputIsReportedNotRepeated) {
    std::istringstream in("last line without line feed");
    EXPECT_EQ(read_string(in), "last line without line feed");
    EXPECT_THROW(read_string(in), InputEnded);
    // Every reader ends the same way, also after the state was cleared.
    EXPECT_THROW(read_option(in, 5), InputEnded);
    EXPECT_THROW(read_bool(in, true), InputEnded);
}

}  // namespace
}  // namespace kivo::decoder::signup
