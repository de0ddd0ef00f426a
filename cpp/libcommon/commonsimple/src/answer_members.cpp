// Strict reads of the numbers and bounded strings in an upstream service's answer.

#include "libcommon/answer_members.h"

#include <algorithm>
#include <type_traits>

#include <libcommon/util_text.h>

namespace kivo::libcommon {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

// The check for empty text is needed because all_of holds for an empty range.
bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace

// Blanks around the digits are dropped; a sign, a point or an empty text is refused. A number too
// large for 64 bits is not refused but becomes the largest value with the second member set.
std::optional<UnsignedDecimal> read_unsigned_decimal(std::string_view text) {
    text = trimmed(text);
    if (!all_digits(text)) {
        return std::nullopt;
    }
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    UnsignedDecimal read;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so nothing wraps. After 1844674407370955161 a digit 5 still
        // fits and gives exactly the largest value, while a 6 lowers the limit to
        // 1844674407370955160 and ends the read.
        if (read.value > (kLargest - digit) / 10) {
            return UnsignedDecimal{kLargest, true};
        }
        read.value = read.value * 10 + digit;
    }
    return read;
}

// Takes an optional sign and digits with at most one point, and needs a digit on at least one side
// of it: "5.", ".5" and "-1.25" pass, while ".", "1e3" and "1.2.3" do not.
template <typename Real>
std::optional<Real> read_decimal(std::string_view text) {
    text = trimmed(text);
    std::string_view number = text;
    if (!number.empty() && (number.front() == '-' || number.front() == '+')) {
        number.remove_prefix(1);
    }
    const std::size_t point = number.find('.');
    const std::string_view whole = number.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : number.substr(point + 1);
    const bool whole_ok = whole.empty() || all_digits(whole);
    const bool fraction_ok = fraction.empty() || all_digits(fraction);
    if (!whole_ok || !fraction_ok || (whole.empty() && fraction.empty())) {
        return std::nullopt;
    }
    // The conversions take a C string, and a view need not end with a NUL. The copy is made from
    // the text that still has its sign.
    const std::string copy(text);
    if constexpr (std::is_same_v<Real, float>) {
        return util::str2float(copy.c_str());
    } else {
        return util::str2double(copy.c_str());
    }
}

template std::optional<float> read_decimal<float>(std::string_view text);
template std::optional<double> read_decimal<double>(std::string_view text);

// A missing member gives nullopt without marking the answer broken; an object or array marks it.
// The view points into the node, so it must not outlive the tree. In a parsed tree null and false
// hold "0", so they read as zero rather than as missing.
std::optional<std::string_view> StrictMembers::scalar(const char* key) {
    const cjsonnode* node = m_object.single_child(key);
    if (node == nullptr) {
        return std::nullopt;
    }
    if (node->type != cjson_type::value) {
        broke(key, "is not a single value");
        return std::nullopt;
    }
    return node->value ? std::string_view(node->value.get()) : std::string_view{};
}

// A blank text counts as missing, not as broken. The parser keeps 12 and "12" alike, so a quoted
// number passes too.
std::optional<UnsignedDecimal> StrictMembers::unsigned_member(const char* key) {
    const std::optional<std::string_view> text = scalar(key);
    if (!text || trimmed(*text).empty()) {
        return std::nullopt;
    }
    const std::optional<UnsignedDecimal> read = read_unsigned_decimal(*text);
    if (!read) {
        broke(key, "is not an unsigned whole number");
    }
    return read;
}

// The overflow mark is dropped here, so a number that is too large comes back as the largest
// value.
std::optional<std::uint64_t> StrictMembers::count(const char* key) {
    const std::optional<UnsignedDecimal> read = unsigned_member(key);
    return read ? std::optional<std::uint64_t>(read->value) : std::nullopt;
}

template <typename Real>
std::optional<Real> StrictMembers::real(const char* key) {
    const std::optional<std::string_view> text = scalar(key);
    if (!text || trimmed(*text).empty()) {
        return std::nullopt;
    }
    const std::optional<Real> read = read_decimal<Real>(*text);
    if (!read) {
        broke(key, "is not a decimal number");
    }
    return read;
}

// The template's body is visible only in this file, so other files can link just the types
// instantiated here.
template std::optional<float> StrictMembers::real<float>(const char* key);
template std::optional<double> StrictMembers::real<double>(const char* key);

// A text over the limit is dropped whole, never cut, and marks the answer broken; a missing member
// gives an empty text without doing so.
std::string StrictMembers::text(const char* key, std::size_t max_bytes) {
    const std::string_view text = scalar(key).value_or(std::string_view{});
    if (text.size() > max_bytes) {
        broke(key, "longer than " + std::to_string(max_bytes) + " bytes");
        return {};
    }
    return std::string(text);
}

std::string StrictMembers::host(const char* key) {
    std::string name = text(key, kMaxHostBytes);
    if (!name.empty() && !util::is_host_name_or_address(name)) {
        broke(key, "is not a valid host name or address");
        return {};
    }
    return name;
}

void StrictMembers::mark_broken(std::string cause) {
    if (!m_broken) {
        m_cause = std::move(cause);
    }
    m_broken = true;
}

// Only the first cause is kept, and the mark stays once set. The path is joined to the key as it
// is, so it must bring its own separator: "server." and "port" start the cause with "server.port".
void StrictMembers::broke(const char* key, std::string_view bound) {
    if (!m_broken) {
        m_cause = m_path + key + " ";
        m_cause += bound;
    }
    m_broken = true;
}

}  // namespace kivo::libcommon
