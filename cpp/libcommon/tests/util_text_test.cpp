// The text helpers on ordinary and hostile input: trimming, splitting, copies, numbers, escaping.

#include "libcommon/util_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(UtilText, TrimRemovesSpacesOnly) {
    EXPECT_EQ(util::trim("   "), "");
    EXPECT_EQ(util::trim("  a b  "), "a b");
    // A tab is not a space here: it stops the trimming at the front and stays, while the blank at
    // the end goes.
    EXPECT_EQ(util::trim("\ta "), "\ta");
    EXPECT_EQ(util::trim(""), "");
}

// rtrim shortens the string it is given and returns the result too, so the first case checks both
// the return value and the variable.
TEST(UtilText, RtrimRemovesControlBytesButKeepsHighBytes) {
    std::string text = "value \r\n";
    EXPECT_EQ(util::rtrim(text), "value");
    EXPECT_EQ(text, "value");

    // "é" is C3 A9: bytes above 127 must survive on signed-char targets too.
    std::string utf8 = "caf\xC3\xA9\t";
    // As a signed char 0xA9 is -87, so a plain comparison with ' ' would take it for a control
    // byte and cut the letter in half.
    EXPECT_EQ(util::rtrim(utf8), "caf\xC3\xA9");
    // The length 4 is spelled out because the literal holds a zero byte; built from the pointer
    // alone the string would be just "a", and nothing would be left to trim.
    std::string with_zero("a\0\x01 ", 4);
    EXPECT_EQ(util::rtrim(with_zero), "a");
}

// unquote needs two separate quotes, so a lone one does not count as both ends. Text without
// quotes gives an empty result, which a caller cannot tell from the result for ''. quote only
// wraps: the quote inside a'b is not escaped.
TEST(UtilText, QuoteAndUnquote) {
    EXPECT_EQ(util::unquote("'abc'"), "abc");
    EXPECT_EQ(util::unquote("''"), "");
    EXPECT_EQ(util::unquote("'"), "");
    EXPECT_EQ(util::unquote("abc"), "");
    EXPECT_EQ(util::quote("a'b"), "'a'b'");
}

TEST(UtilText, SplitInPlace) {
    struct Case {
        const char* text;
        char separator;
        int max;
        std::vector<std::string> fields;
        const char* what;
    };
    const Case cases[] = {
        {"a,b,c", ',', 2, {"a", "b,c"}, "the last field keeps further separators"},
        {"a,b,c", ',', 10, {"a", "b", "c"}, "room for every field"},
        {"", ',', 10, {""}, "an empty text is one empty field"},
        {"a,,b,", ',', 10, {"a", "", "b", ""}, "adjacent and trailing separators"},
        {"a,b", ',', 1, {"a,b"}, "max 1 splits nothing"},
        {"GPGGA,123519,4807.038,N", ',', 64, {"GPGGA", "123519", "4807.038", "N"}, "a sentence"},
    };
    for (const auto& c : cases) {
        // A string literal must not be written to, so the split gets a mutable copy; the + 1 takes
        // the terminator along.
        std::vector<char> buffer(c.text, c.text + std::strlen(c.text) + 1);
        // One slot more than max, for the null pointer behind the last field: "a,b,c" with max 2
        // fills slots 0 and 1 and puts the null in slot 2. The sentinel shows that the call wrote
        // that null itself.
        std::vector<const char*> fields(static_cast<std::size_t>(c.max) + 1, "sentinel");
        const int n = util::util_split(buffer.data(), fields.data(), c.separator, c.max);
        // The count has to match before the loop runs, since a larger n would index past the end
        // of c.fields.
        ASSERT_EQ(n, static_cast<int>(c.fields.size())) << c.what;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(fields[i], c.fields[i]) << c.what;
        }
        EXPECT_EQ(fields[n], nullptr) << c.what;
    }
    // A null text has no fields at all, unlike the empty text, which has one; the null output
    // array is not written to either.
    EXPECT_EQ(util::util_split(nullptr, nullptr, ',', 4), 0);
}

TEST(UtilText, StringSplitter) {
    // The flag selects trimming of each field. Without it blanks stay part of the fields, and
    // empty fields are kept.
    const util::StringSplitter commas(false, ",");
    EXPECT_EQ(commas.split("a,,b"), (std::vector<std::string>{"a", "", "b"}));
    EXPECT_EQ(commas.split(""), (std::vector<std::string>{""}));
    EXPECT_EQ(commas.split(" a , b"), (std::vector<std::string>{" a ", " b"}));

    // Each character of the second argument separates on its own: the text below is cut once at
    // ';' and once at ','.
    const util::StringSplitter trimmed(true, ",;");
    // The trimming here also takes the tab before b, which util::trim would keep.
    EXPECT_EQ(trimmed.split(" a ;\tb ,c"), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(UtilText, StrlcpyBoundsAndTerminates) {
    struct Case {
        std::string_view src;
        int size;
        std::string expected;  // all size bytes of dst
        const char* what;
    };
    const Case cases[] = {
        {"abcdef", 4, std::string("abc\0", 4), "cut to size - 1"},
        {"ab", 5, std::string("ab\0\0\0", 5), "the rest is zero-filled"},
        {"abc", 4, std::string("abc\0", 4), "exact fit"},
        {"", 1, std::string("\0", 1), "size 1 holds only the terminator"},
        {std::string_view("a\0bc", 4), 5, std::string("a\0\0\0\0", 5), "stops at a zero byte"},
    };
    for (const auto& c : cases) {
        // The buffer starts full of 'x', so a tail that was left alone instead of zero-filled
        // shows up in the comparison over all size bytes.
        std::vector<char> by_pointer(static_cast<std::size_t>(c.size), 'x');
        // The pointer overload needs a terminated source, which a string_view does not promise.
        // For "a\0bc" c_str() ends at the zero byte by itself, whereas the view overload receives
        // all four bytes and has to stop there on its own.
        const std::string src(c.src);
        // The return value is the destination, not the source length that the BSD function of this
        // name returns.
        EXPECT_EQ(util::strlcpy(by_pointer.data(), src.c_str(), c.size), by_pointer.data());
        EXPECT_EQ(std::string(by_pointer.begin(), by_pointer.end()), c.expected) << c.what;

        std::vector<char> by_view(static_cast<std::size_t>(c.size), 'x');
        util::strlcpy(by_view.data(), c.src, c.size);
        EXPECT_EQ(std::string(by_view.begin(), by_view.end()), c.expected) << c.what;
    }
}

TEST(UtilText, StrlcpyWithNoRoomWritesNothing) {
    // The destination is the middle of the array, so stray writes on either side are seen: a
    // terminator put at size - 1 would land in guard[1] for size 0 and in guard[0] for size -1.
    char guard[4] = {'x', 'x', 'x', 'x'};
    // The size is signed; a negative one converted to an unsigned type would become a huge bound
    // and let the whole copy through.
    for (const int size : {0, -1, -100}) {
        EXPECT_EQ(util::strlcpy(guard + 2, "abc", size), guard + 2);
        util::strlcpy(guard + 2, std::string_view("abc"), size);
        EXPECT_EQ(std::string(guard, 4), "xxxx") << "size " << size;
    }
}

TEST(UtilText, DecimalParsers) {
    struct Case {
        const char* text;
        double value;
        const char* what;
    };
    // The row "1a" works out as 1 * 10 + ('a' - '0') = 10 + 49 = 59: characters are not checked,
    // so callers that need strict numbers must validate the text first.
    const Case cases[] = {
        {"12.5", 12.5, "plain"},
        {"-0.0001", -0.0001, "negative fraction"},
        {"+7", 7, "explicit plus"},
        {"3.123456789", 3.1234567, "fraction digits after the seventh are ignored"},
        {"1a", 59, "a non-digit enters with its difference to '0'"},
        {"5.", 5, "a point at the end"},
        {"", 0, "empty"},
        {"+", 0, "plus alone"},
        {"4807.038", 4807.038, "NMEA latitude field"},
    };
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(util::str2float(c.text), static_cast<float>(c.value)) << c.what;
        // This tolerance is what proves the seven-digit limit: 3.123456789 and 3.1234567 differ by
        // about 9e-8, less than one float step near 3, so the float check above cannot tell them
        // apart.
        EXPECT_NEAR(util::str2double(c.text), c.value, 1e-12) << c.what;
    }
    // The sign is applied even without digits. Since -0.0 compares equal to 0.0, only signbit can
    // see it.
    EXPECT_TRUE(std::signbit(util::str2float("-")));
    EXPECT_TRUE(std::signbit(util::str2double("-")));
    // The whole part needs 41 bits, so a 32-bit accumulator would fail here. The value is exact in
    // a double, which allows a comparison without tolerance.
    EXPECT_EQ(util::str2double("-1234567890123.5"), -1234567890123.5);
}

TEST(UtilText, DecimalParsersTakeHostileInput) {
    // Runs of digits far past the accumulator's range wrap instead of being
    // undefined; the sanitizer build would stop here otherwise.
    const std::string digits(400, '9');
    // Puts the long run behind the point, so that the fraction digits get the same load as the
    // whole part.
    const std::string fraction = "1." + digits;
    const std::string high_bytes = "\xC3\xA9\xFF.\x80";
    // No particular result is expected for these texts, hence the discarded values; the calls only
    // have to return.
    for (const std::string& text : {digits, fraction, "-" + digits, high_bytes}) {
        (void)util::str2float(text.c_str());
        (void)util::str2double(text.c_str());
    }
    // Bytes above 127 enter as their unsigned value on every target:
    // 0xC3 - '0' = 147.
    EXPECT_EQ(util::str2float("\xC3"), 147.0f);
    EXPECT_EQ(util::str2double("\xC3"), 147.0);
}

}  // namespace

namespace {

// The mask keeps the length and shows at most the first two characters, and those only from eight
// characters on: "abcdefgh" becomes "ab" and 8 - 2 = 6 stars.
TEST(UtilText, MaskSecretNeverShowsAValidKey) {
    struct Case {
        const char* secret;
        const char* masked;
        const char* why;
    } const cases[] = {
        {"", "", "no key: nothing to show, so presence tests stay false"},
        {"abc", "***", "short secrets show no character"},
        {"abcdefg", "*******", "seven characters: still nothing shown"},
        {"abcdefgh", "ab******", "from eight characters the first two show"},
        {"A1b2C3d4E5f6G7h8", "A1**************", "a full 16-character sharing key"},
    };
    for (const auto& c : cases) {
        const std::string masked = util::mask_secret(c.secret);
        EXPECT_EQ(masked, c.masked) << c.why;
        EXPECT_EQ(masked.size(), std::strlen(c.secret)) << c.why;
        // An empty secret masks to an empty text, so there is no star to look for.
        if (*c.secret != '\0') {
            EXPECT_NE(masked.find('*'), std::string::npos) << c.why;
        }
    }
}

// Bytes are dropped without a trace, one by one: of the sequence ESC [31m only the ESC goes, and
// "[31m" stays as ordinary text.
TEST(UtilText, StripControlCharsKeepsPrintableAndHighBytes) {
    struct Case {
        std::string text;
        std::string kept;
        const char* why;
    } const cases[] = {
        {"Bad key", "Bad key", "plain text stays"},
        {"x\nfeed_status=connected", "xfeed_status=connected", "a line break cannot forge a key"},
        {"a\r\tb\x1b[31mc\x7f", "ab[31mc", "CR, tab, escape and DEL go"},
        {std::string("n\0ul", 4), "nul", "an embedded NUL goes"},
        {"Z\xC3\xBCrich", "Z\xC3\xBCrich", "UTF-8 bytes stay"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::strip_control_chars(c.text), c.kept) << c.why;
    }
}

// Escaped bytes become \x and two uppercase hex digits. A sequence that is not valid UTF-8 is
// escaped byte by byte: ED A0 80 would decode to U+D800, a surrogate, and F4 90 80 80 to U+110000,
// so all their bytes are written out.
TEST(UtilText, EscapeControlCharsMakesOutsideTextInert) {
    // Some literals below are split, as in "\x9B" "2J", because a hex escape takes in every hex
    // digit that follows and would swallow the 2.
    struct Case {
        std::string text;
        std::string shown;
        const char* why;
    } const cases[] = {
        {"alias-1 ok", "alias-1 ok", "plain text stays"},
        {"x\nkivokey=FORGED", "x\\x0Akivokey=FORGED", "a line break cannot forge a log line"},
        {"\x1b]0;title\x07", "\\x1B]0;title\\x07", "ESC and BEL of an OSC sequence"},
        {std::string("a\0b\x7f", 4), "a\\x00b\\x7F", "NUL and DEL"},
        {"Z\xC3\xBCrich \xE2\x9C\x88", "Z\xC3\xBCrich \xE2\x9C\x88", "valid UTF-8 stays"},
        {"\xC2\x9B"
         "2J",
         "\\xC2\\x9B2J", "the C1 character CSI in UTF-8"},
        {"\x9B"
         "2J",
         "\\x9B2J", "a lone C1 byte, CSI to an 8-bit terminal"},
        {"\xC3", "\\xC3", "a cut sequence at the end"},
        {"\xC0\xAF", "\\xC0\\xAF", "an overlong form"},
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", "a surrogate"},
        // C1 is U+0080 to U+009F only; the same byte values inside other characters are
        // continuation bytes of ordinary letters.
        {"\xC2\x80|\xC2\x9F", "\\xC2\\x80|\\xC2\\x9F", "the first and last C1 characters"},
        {"\xC2\xA0\xC2\xBF", "\xC2\xA0\xC2\xBF", "U+00A0 and U+00BF, just past C1"},
        {"\xC4\x80 \xC3\x9F \xC4\x9F", "\xC4\x80 \xC3\x9F \xC4\x9F",
         "U+0100, U+00DF and U+011F: 0x80 and 0x9F as continuation bytes"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
         "three- and four-byte characters up to U+10FFFF"},
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "past U+10FFFF"},
        {"\x80\xBF\xFE", "\\x80\\xBF\\xFE", "continuation bytes without a lead, and 0xFE"},
        {"\xC3\xBC\xC3", "\xC3\xBC\\xC3", "a cut character after a whole one"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::escape_control_chars(c.text), c.shown) << c.why;
    }
}

// When the bound falls inside a character, the cut moves back to its lead byte: a E2 82 AC with
// bound 3 would split the last character, so only "a" remains. A lead counts only if its own
// length reaches the cut: in a C3 BC BC BC with bound 4, C3 covers just one byte after it, so the
// cut stays at 4.
TEST(UtilText, Utf8PrefixCutsOnlyBetweenCharacters) {
    struct Case {
        std::string text;
        // Counts bytes, not characters, and the result may be shorter than this but not longer.
        std::size_t max_bytes;
        std::string kept;
        const char* why;
    } const cases[] = {
        {"alias", 31, "alias", "shorter than the bound"},
        {"alias", 5, "alias", "exactly the bound"},
        {"alias", 3, "ali", "ASCII is cut at the bound"},
        {"alias", 0, "", "a bound of 0"},
        {"", 4, "", "an empty text"},
        {"ab\xC3\xBC", 3, "ab", "a two-byte character the bound would halve"},
        {"ab\xC3\xBC", 4, "ab\xC3\xBC", "a two-byte character that ends at the bound"},
        {"a\xC3\xBC"
         "c",
         3, "a\xC3\xBC", "a character that ends at the bound, ASCII after it"},
        {"a\xE2\x82\xAC", 2, "a", "one byte of a three-byte character"},
        {"a\xE2\x82\xAC", 3, "a", "two bytes of a three-byte character"},
        {"\xF0\x9F\x98\x80", 1, "", "one byte of a four-byte character"},
        {"\xF0\x9F\x98\x80", 3, "", "three bytes of a four-byte character"},
        {"\xF0\x9F\x98\x80!", 4, "\xF0\x9F\x98\x80", "a four-byte character at the bound"},
        {"\xC4\x80\xC4\x80", 3, "\xC4\x80", "0x80 as a continuation byte"},
        {"\x80\x80\x80\x80\x80", 3, "\x80\x80\x80", "stray continuation bytes are cut as bytes"},
        {"ab\xC3"
         "cd",
         3, "ab\xC3", "a lone lead before ASCII is a byte of its own"},
        {"a\xC3\xBC\xBC\xBC", 4, "a\xC3\xBC\xBC", "a lead too far back to own the cut byte"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::utf8_prefix(c.text, c.max_bytes), c.kept) << c.why;
    }
}

// The two long names isolate the limit on the total. Dots at 63, 127 and 191 keep each label
// within 63 characters, so 251 letters + 3 dots = 254 fails for its length alone, and 250 + 3 =
// 253 passes.
TEST(UtilText, HostNameOrAddress) {
    struct Case {
        std::string text;
        bool valid;
        const char* why;
    } const cases[] = {
        {"feed.example.net", true, "a plain name"},
        {"feed.example.net.", true, "a trailing dot"},
        {"localhost", true, "one label"},
        {"192.0.2.7", true, "IPv4 literal"},
        {"2001:db8::1", true, "IPv6 literal"},
        {"", false, "empty"},
        {"feed\n.example.net", false, "a line break"},
        {"feed example", false, "a blank"},
        {"-feed.net", false, "a label starting with a hyphen"},
        {"feed..net", false, "an empty label"},
        {std::string(64, 'a') + ".net", false, "a label of 64 characters"},
        {std::string(63, 'a') + ".net", true, "a label of 63 characters"},
        {std::string(251, 'a').insert(63, ".").insert(127, ".").insert(191, "."), false,
         "254 characters"},
        {std::string(250, 'a').insert(63, ".").insert(127, ".").insert(191, "."), true,
         "253 characters, the most"},
        {"a/b", false, "a slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::is_host_name_or_address(c.text), c.valid) << c.why;
    }
}

}  // namespace
