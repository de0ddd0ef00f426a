// Strict reads of an answer's numbers, and members that break their bounds.

#include <libcommon/answer_members.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using kivo::libcommon::read_decimal;
using kivo::libcommon::read_unsigned_decimal;
using kivo::libcommon::StrictMembers;

// A read has three outcomes: a number, a number held at the 64-bit maximum with the saturated
// mark, or nothing. Blanks are accepted at either end but not between digits.
TEST(AnswerMembersTest, UnsignedDecimalIsDigitsWithBlanksAround) {
    struct Row {
        const char* text;
        std::optional<std::uint64_t> value;  // nothing: no number
        bool saturated;
    };
    // The boundary lies at 18446744073709551615, the largest 64-bit value: it reads as itself,
    // while one more keeps that value and sets the mark instead of wrapping to 0 or being refused.
    const Row rows[] = {
        {"0", 0, false},
        {"1", 1, false},
        {"007", 7, false},
        {"1 ", 1, false},  // the blank that used to turn a feed off
        {" \t42\r\n", 42, false},
        {"18446744073709551615", 18446744073709551615ULL, false},
        {"18446744073709551616", 18446744073709551615ULL, true},
        {"99999999999999999999999", 18446744073709551615ULL, true},
        {"", std::nullopt, false},
        {"  ", std::nullopt, false},
        {"1.0", std::nullopt, false},
        {"1x", std::nullopt, false},
        {"yes", std::nullopt, false},
        {"-1", std::nullopt, false},
        {"+1", std::nullopt, false},
        {"1e5", std::nullopt, false},
        {"1 2", std::nullopt, false},
        {"0x10", std::nullopt, false},
    };
    for (const Row& row : rows) {
        const auto read = read_unsigned_decimal(row.text);
        // Stops the test on a mismatch, because the comparison below dereferences the expected
        // value and may do so only when the row holds one. The quotes make blank texts visible in
        // a failure.
        ASSERT_EQ(read.has_value(), row.value.has_value()) << '"' << row.text << '"';
        if (read) {
            EXPECT_EQ(read->value, *row.value) << row.text;
            EXPECT_EQ(read->saturated, row.saturated) << row.text;
        }
    }
}

// One digit on either side of the point is enough, so ".5" and "5." pass while "." does not.
// Exponents and "nan" are refused, although the C library's strtof would take both.
TEST(AnswerMembersTest, DecimalFloatTakesSignAndFractionOnly) {
    struct Row {
        const char* text;
        std::optional<float> value;
    };
    const Row rows[] = {
        {"51.47", 51.47F},
        {"-0.4543", -0.4543F},
        {"+2", 2.0F},
        {" 350.0 ", 350.0F},
        {".5", 0.5F},
        {"5.", 5.0F},
        {"0", 0.0F},
        {"", std::nullopt},
        {"-", std::nullopt},
        {".", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1e5", std::nullopt},
        {"51.4N", std::nullopt},
        {"--1", std::nullopt},
        {"- 1", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const Row& row : rows) {
        const auto read = read_decimal<float>(row.text);
        ASSERT_EQ(read.has_value(), row.value.has_value()) << '"' << row.text << '"';
        if (read) {
            EXPECT_FLOAT_EQ(*read, *row.value) << row.text;
        }
    }
}

// The answer {"m": <member>} read by one reader call: whether it stays well formed, and the
// cause that names the member and the bound it broke.
TEST(AnswerMembersTest, MembersBreakTheirBoundsAndTheCauseSaysHow) {
    struct Row {
        const char* what;
        std::string member;  // the JSON value of "m"; empty: no member at all
        // A plain function pointer, so the reader lambdas below must stay free of captures to
        // convert to it.
        bool (*read)(StrictMembers&);
        const char* cause;  // empty: well formed
    };
    const auto count = [](StrictMembers& m) { return m.count("m").has_value(); };
    const auto exact32 = [](StrictMembers& m) { return m.exact<std::uint32_t>("m").has_value(); };
    const auto exact64 = [](StrictMembers& m) { return m.exact<std::uint64_t>("m").has_value(); };
    const auto real = [](StrictMembers& m) { return m.real<float>("m").has_value(); };
    // The limit of 64 is this call's own argument, which the two name rows probe at 64 and 65
    // bytes; the host reader is given none and applies its own 253.
    const auto name = [](StrictMembers& m) { return !m.text("m", 64).empty(); };
    const auto host = [](StrictMembers& m) { return !m.host("m").empty(); };
    const auto quoted = [](const std::string& text) { return "\"" + text + "\""; };
    const std::string label63(63, 'a');
    // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253. One more "b"
    // gives 254 in total but a last label of only 62, so the total length is what breaks.
    const std::string host253 =
        label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    // A missing or empty member yields no value and still leaves the answer well formed; a value
    // of the wrong shape or beyond its bound breaks it. That is why the rows judge the reader's
    // state and not the value returned.
    const Row rows[] = {
        {"missing number", "", count, ""},
        {"empty number is missing", quoted(""), count, ""},
        {"number as text", quoted(" 12 "), count, ""},
        {"JSON literal", "true", count, ""},
        {"fraction where a count belongs", quoted("1.0"), count,
         "o.m is not an unsigned whole number"},
        {"object where a number belongs", R"({"a":1})", count, "o.m is not a single value"},
        {"array where a number belongs", "[1]", real, "o.m is not a single value"},
        {"identifier at 32 bits", "4294967295", exact32, ""},
        {"identifier past 32 bits", "4294967296", exact32, "o.m above 4294967295"},
        {"identifier past 64 bits", "18446744073709551616", exact64,
         "o.m above 18446744073709551615"},
        {"real with exponent", "1e5", real, "o.m is not a decimal number"},
        {"name of 64 bytes", quoted(std::string(64, 'n')), name, ""},
        {"name of 65 bytes", quoted(std::string(65, 'n')), name, "o.m longer than 64 bytes"},
        {"host of 253 characters", quoted(host253), host, ""},
        {"host of 254 characters", quoted(host253 + "b"), host, "o.m longer than 253 bytes"},
        {"host with a line break", quoted("a.example\\nkivokey=FORGED"), host,
         "o.m is not a valid host name or address"},
        {"host with a blank", quoted("a .example"), host,
         "o.m is not a valid host name or address"},
        {"address literal", quoted("2001:db8::1"), host, ""},
        {"empty host is missing", quoted(""), host, ""},
    };
    for (const Row& row : rows) {
        cjson document;
        // The member goes in as raw JSON, so rows that want a string quote it themselves. In the
        // line break row the C++ literal leaves a backslash and an n, which the JSON parser turns
        // into a real line break.
        const std::string text = row.member.empty() ? "{}" : "{\"m\":" + row.member + "}";
        ASSERT_EQ(document.parse_cc(text), 1) << text;
        // Made anew for each row, since a break stays with its reader. The prefix is put before
        // the member's name, so a break in "m" is reported as "o.m".
        StrictMembers members(document, "o.");
        (void)row.read(members);
        // An empty cause in the row stands for a well formed answer, so one column drives both
        // checks.
        EXPECT_EQ(members.well_formed(), *row.cause == '\0') << row.what;
        EXPECT_EQ(members.cause(), row.cause) << row.what;
    }
}

// Only the first break is named: later ones and nested reports do not replace it.
TEST(AnswerMembersTest, TheFirstBreakIsTheCause) {
    cjson document;
    // Both members fail as counts, "x" for having no digits and "1.5" for its point, so either
    // could become the cause and only the order of the reads decides.
    ASSERT_EQ(document.parse_cc(R"({"a":"x","b":"1.5"})"), 1);
    StrictMembers members(document);
    (void)members.count("a");
    (void)members.count("b");
    // Takes a finished cause text, as a nested reader would report it; here one already stands, so
    // it changes nothing.
    members.mark_broken("nested.c above 1");
    EXPECT_EQ(members.cause(), "a is not an unsigned whole number");

    // The reverse order: the nested report comes first and must survive the later failure of "a".
    StrictMembers fresh(document);
    fresh.mark_broken("nested.c above 1");
    (void)fresh.count("a");
    EXPECT_FALSE(fresh.well_formed());
    EXPECT_EQ(fresh.cause(), "nested.c above 1");
}

}  // namespace
