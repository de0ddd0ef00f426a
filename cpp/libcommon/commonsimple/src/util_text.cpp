// Trimming, quoting, splitting, bounded copies, number parsing and escaping of texts.

#include "libcommon/util_text.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <cstdint>
#include <cstring>

namespace util {
namespace {

// Keeps no state: what each function does depends on its arguments alone. Most return a new string
// or view, while rtrim, util_split and the strlcpy overloads write into the caller's storage. The
// two number parsers are one template with different widths. escape_control_chars walks its text
// one character at a time, letting utf8_sequence_length decide what is valid and append_escaped
// write what is not wanted. is_host_name_or_address tries an address literal first and checks
// dot-separated labels only when that fails.
template <typename T>
constexpr std::array<T, 8> decimal_dividers = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7};
constexpr unsigned kMaxFractionDigits = 7;

// Accumulates unsigned (wrapping is defined) and reads the result as signed,
// which for every in-range text equals signed accumulation.
template <typename Real, typename Unsigned, typename Signed>
Real parse_decimal(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    } else if (*p == '+') {
        ++p;
    }
    Unsigned value = 0;
    while (*p != 0 && *p != '.') {
        value = value * 10 + static_cast<Unsigned>(*p - '0');
        ++p;
    }
    unsigned fraction_digits = 0;
    if (*p == '.') {
        ++p;
        // Digits past the seventh are dropped, not rounded, which also keeps the index below
        // within the eight dividers. "-1.25" gathers 125 with two fraction digits, and 125 / 100
        // is then negated.
        for (; *p != 0 && fraction_digits < kMaxFractionDigits; ++p, ++fraction_digits) {
            value = value * 10 + static_cast<Unsigned>(*p - '0');
        }
    }
    const Real magnitude =
        static_cast<Real>(static_cast<Signed>(value)) / decimal_dividers<Real>[fraction_digits];
    return negative ? -magnitude : magnitude;
}

}  // namespace

std::string trim(std::string text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) {
        return {};
    }
    // Cannot fail, since a non-space was found above. Only spaces are trimmed here; tabs and line
    // ends stay, unlike in rtrim.
    const auto last = text.find_last_not_of(' ');
    return text.substr(first, last - first + 1);
}

std::string& rtrim(std::string& text) {
    std::size_t end = text.size();
    // Everything up to 32 goes: space, tab, line ends and NUL. Without the unsigned cast, UTF-8
    // bytes would be negative where char is signed and be cut as well.
    while (end > 0 && static_cast<unsigned char>(text[end - 1]) <= 32) {
        --end;
    }
    text.erase(end);
    return text;
}

std::string unquote(const std::string& text) {
    // A lone quote mark is both front and back, so the size check keeps it from passing as a pair.
    // Unquoted text gives the same empty result as an empty pair of quotes.
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        return text.substr(1, text.size() - 2);
    }
    return {};
}

std::string quote(const std::string& text) {
    return "'" + text + "'";
}

// Splits in place: separators become NULs and the fields point into buffer, so they live only as
// long as it does. fields needs room for max + 1 pointers, and at least two, because a null closes
// the list. Once max fields exist the rest stays unsplit: "a,b,c" with max 2 gives "a" and "b,c".
// A null buffer leaves fields untouched.
int util_split(char* buffer, const char** fields, char separator, int max) {
    if (buffer == nullptr) {
        return 0;
    }
    fields[0] = buffer;
    if (*buffer == 0 || max <= 1) {
        fields[1] = nullptr;
        return 1;
    }
    int count = 1;
    for (char* p = buffer; *p != 0 && count < max; ++p) {
        if (*p == separator) {
            *p = 0;
            fields[count++] = p + 1;
        }
    }
    fields[count] = nullptr;
    return count;
}

std::vector<std::string> StringSplitter::split(const std::string& text) const {
    std::vector<std::string> pieces;
    // Adjacent separators are not merged, so "a,,b" split at commas gives an empty middle piece,
    // and an empty text gives one empty piece.
    boost::algorithm::split(pieces, text, boost::algorithm::is_any_of(m_separators));
    if (m_trim) {
        for (auto& piece : pieces) {
            boost::algorithm::trim(piece);
        }
    }
    return pieces;
}

char* strlcpy(char* dst, const char* src, int size) {
    if (size <= 0) {
        return dst;
    }
    // strncpy fills the rest with zeros when src is short but writes no terminator when it is not,
    // hence the forced zero in the last byte.
    std::strncpy(dst, src, static_cast<std::size_t>(size));
    dst[size - 1] = 0;
    return dst;
}

void strlcpy(char* dst, const std::string_view& src, int size) {
    if (size <= 0) {
        return;
    }
    const auto room = static_cast<std::size_t>(size) - 1;
    std::size_t n = std::min(src.size(), room);
    // A view may hold a NUL; the copy ends there, as it does for a C string.
    if (const auto zero = src.substr(0, n).find('\0'); zero != std::string_view::npos) {
        n = zero;
    }
    std::memcpy(dst, src.data(), n);
    // n is at most size - 1, so at least one zero is written, and that is the terminator.
    std::memset(dst + n, 0, static_cast<std::size_t>(size) - n);
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) {
        return text;
    }
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return (byte(i) & 0xC0u) == 0x80u; };
    // The first byte left out starts a character, so the cut already falls between two.
    if (!continuation(max_bytes)) {
        return text.substr(0, max_bytes);
    }
    // The lead of the character the cut falls in is at most three bytes back.
    std::size_t lead = max_bytes;
    while (lead > 0 && max_bytes - lead < 3 && continuation(lead)) {
        --lead;
    }
    const unsigned char first = byte(lead);
    const std::size_t length = first >= 0xC2 && first <= 0xDF   ? 2
                               : first >= 0xE0 && first <= 0xEF ? 3
                               : first >= 0xF0 && first <= 0xF4 ? 4
                                                                : 1;
    // With bytes 61 E2 82 AC and a limit of 2, the lead is found at 1 with length 3; 1 + 3 exceeds
    // 2, so only the first byte is kept. Stray continuation bytes that belong to no lead are cut
    // at the limit itself.
    const bool cut_inside = !continuation(lead) && lead + length > max_bytes;
    return text.substr(0, cut_inside ? lead : max_bytes);
}

float str2float(const char* text) {
    // Integer and fraction digits share one 32-bit value, so together they must not exceed
    // 2147483647: "214.7483647" just fits.
    return parse_decimal<float, std::uint32_t, std::int32_t>(text);
}

double str2double(const char* text) {
    return parse_decimal<double, std::uint64_t, std::int64_t>(text);
}

}  // namespace util

namespace util {

std::string mask_secret(std::string_view secret) {
    constexpr std::size_t kShownFrom = 8;  // shorter secrets show nothing
    constexpr std::size_t kShown = 2;
    const std::size_t shown = secret.size() >= kShownFrom ? kShown : 0;
    std::string masked(secret.substr(0, shown));
    // The length stays visible: a secret of nine characters shows two and seven asterisks.
    masked.append(secret.size() - shown, '*');
    return masked;
}

std::string strip_control_chars(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tabs and line ends go too, while bytes from 0x80 up pass, so multibyte characters stay
        // whole.
        if (byte >= 0x20 && byte != 0x7F) {
            kept.push_back(c);
        }
    }
    return kept;
}

namespace {

// Length of the valid UTF-8 sequence at the start of text (2 to 4 bytes), 0 if there is none.
std::size_t utf8_sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) {
        return i < text.size() && (byte(i) & 0xC0u) == 0x80u;
    };
    // Reads the first byte unchecked, so text must not be empty; a sequence cut off by the end of
    // the text fails in continuation instead.
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if (!continuation(i)) {
            return 0;
        }
    }
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F) ||
        (lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
        return 0;
    }
    return length;
}

void append_escaped(std::string& out, unsigned char byte) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
}

bool is_label_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

bool is_address_literal(std::string_view text) {
    // INET6_ADDRSTRLEN counts the terminator, so a text this long cannot be an address and is not
    // copied.
    if (text.size() >= INET6_ADDRSTRLEN) {
        return false;
    }
    const std::string copy(text);
    in6_addr storage{};
    return inet_pton(AF_INET, copy.c_str(), &storage) == 1 ||
           inet_pton(AF_INET6, copy.c_str(), &storage) == 1;
}

}  // namespace

std::string escape_control_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7F) {
                append_escaped(out, byte);
            } else {
                out.push_back(text[at]);
            }
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text.substr(at));
        // U+0080 to U+009F are control characters encoded as C2 80 to C2 9F; U+00A0, which is C2
        // A0, passes.
        const bool c1 =
            length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
        if (length == 0 || c1) {
            // An invalid sequence costs one byte only, so a valid character right after it is
            // still recognised.
            const std::size_t bad = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < bad; ++i) {
                append_escaped(out, static_cast<unsigned char>(text[at + i]));
            }
            at += bad;
            continue;
        }
        out.append(text.substr(at, length));
        at += length;
    }
    return out;
}

bool is_host_name_or_address(std::string_view text) {
    constexpr std::size_t kMaxName = 253;
    constexpr std::size_t kMaxLabel = 63;
    // One more than the longest name, to leave room for a trailing dot that is removed further
    // down.
    if (text.empty() || text.size() > kMaxName + 1) {
        return false;
    }
    if (is_address_literal(text)) {
        return true;
    }
    if (text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty() || text.size() > kMaxName) {
        return false;
    }
    std::size_t start = 0;
    // The bound includes size() so that an empty last label is seen: "a.." loses one dot, and the
    // label after the other is empty and refused.
    while (start <= text.size()) {
        const std::size_t dot = std::min(text.find('.', start), text.size());
        const std::string_view label = text.substr(start, dot - start);
        if (label.empty() || label.size() > kMaxLabel || label.front() == '-' ||
            label.back() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!is_label_char(c)) {
                return false;
            }
        }
        start = dot + 1;
    }
    return true;
}

}  // namespace util
