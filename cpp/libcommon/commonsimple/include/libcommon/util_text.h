#pragma once

// Text and number helpers.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Text and number helpers. Bytes are compared as unsigned values everywhere,
// so text with bytes of 128 and above is treated alike whatever the
// signedness of char on the target. Call them qualified: several names
// (strlcpy) also exist in newer C libraries.
namespace util {

// Without leading and trailing spaces (code 32 only; tabs and line ends stay).
std::string trim(std::string text);

// Removes every trailing byte of code 0 to 32; returns text.
std::string& rtrim(std::string& text);

// The text between a leading and a trailing "'"; empty when not so quoted.
std::string unquote(const std::string& text);
// "'" + text + "'", nothing escaped.
std::string quote(const std::string& text);

// Splits a writable, zero-terminated text in place at each separator, into at
// most max fields (the last keeps further separators). fields needs max + 1
// entries; the entry after the last field is null. Returns the field count
// (0 for a null buffer, 1 for an empty text or max of 1 or less).
int util_split(char* buffer, const char** fields, char separator, int max);

class StringSplitter {
public:
    StringSplitter(bool trim, std::string separators)
        : m_trim(trim), m_separators(std::move(separators)) {}

    // Splits at every separator character: n separators give n + 1 pieces,
    // adjacent separators an empty piece. With trim set, each piece loses its
    // leading and trailing whitespace.
    std::vector<std::string> split(const std::string& text) const;

private:
    bool m_trim;
    std::string m_separators;
};

// Copies at most size - 1 bytes and always terminates; the rest of the size
// bytes is zero-filled. A size of 0 or less writes nothing. Returns dst.
char* strlcpy(char* dst, const char* src, int size);
// The same for a view; copying stops at a zero byte inside src.
void strlcpy(char* dst, const std::string_view& src, int size);

// The longest start of text of at most max_bytes bytes that does not end inside a UTF-8
// character: a character the bound would cut goes whole. Bytes that are not part of a valid
// character count as characters of their own.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// Fast decimal parsers without validation or exponent: an optional sign,
// integer digits up to the end or ".", and at most 7 fraction digits.
// Characters other than digits enter with their difference to "0". Long digit
// runs wrap instead of overflowing, so any text is safe to pass.
float str2float(const char* text);
double str2double(const char* text);

}  // namespace util

namespace util {

// The one shown form of a secret (the sharing key) for status values, pages and messages:
// the first two characters when the text has at least eight, then one "*" for every other
// character. "*" is outside the key's alphabet, so the form is never a valid key and a form
// sent back unchanged can be recognised. An empty text stays empty.
std::string mask_secret(std::string_view secret);

// The text without control characters (bytes 0 to 31 and 127), for text from a peer that goes
// into line-based files and logs, where a line break would forge further lines.
std::string strip_control_chars(std::string_view text);

// The text with every control character written as "\xHH", for an outside string that goes into
// a log line, the status file or a terminal: C0 (bytes 0 to 31, ESC among them), DEL, the C1
// characters U+0080 to U+009F (their UTF-8 bytes, "\xC2\x9B") and every byte that is not part
// of a valid UTF-8 sequence (a lone 0x9B is CSI to an 8-bit terminal). Other UTF-8 text stays.
std::string escape_control_chars(std::string_view text);

// Whether the text is a host name a peer may name: an IPv4 or IPv6 address literal, or at most
// 253 characters of dot-separated labels of 1 to 63 letters, digits and hyphens, no label
// starting or ending with a hyphen (one trailing dot allowed).
bool is_host_name_or_address(std::string_view text);

}  // namespace util
