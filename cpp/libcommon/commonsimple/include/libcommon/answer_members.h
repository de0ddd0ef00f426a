#pragma once

// Strict reads of the members of an upstream service's answer. The services send numbers as
// text; a text that is not the number it should be, or a string past its bound, makes the whole
// answer malformed, so that a typing error upstream never turns into a silent default.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <libcommon/cjson.h>

namespace kivo::libcommon {

// Bounds of the answers and of their string members, in bytes.
inline constexpr std::size_t kMaxAnswerBytes = 64 * 1024;
inline constexpr std::size_t kMaxHostBytes = 253;
inline constexpr std::size_t kMaxNameBytes = 64;  // aliases, users, keys and identifiers
inline constexpr std::size_t kMaxFreeTextBytes = 1024;

// An unsigned decimal number: digits, blanks around them allowed. Nothing for any other text
// (no digits, a sign, a fraction, an exponent, letters). A number past 64 bits saturates.
struct UnsignedDecimal {
    std::uint64_t value = 0;
    bool saturated = false;
};
std::optional<UnsignedDecimal> read_unsigned_decimal(std::string_view text);

// A decimal number with an optional sign and fraction ("-0.4543"), blanks around it allowed,
// valued as util::str2float (float) or util::str2double (double) value it. Nothing for any
// other text (no digits, an exponent, letters, a second point).
template <typename Real>
std::optional<Real> read_decimal(std::string_view text);

// Reads the members of one object of an answer and remembers whether any of them broke its
// bound, and how the first one did. A member that is absent, or whose text is empty or blank,
// counts as missing.
class StrictMembers {
public:
    // path: where the object stands in the answer ("feed.", "airports[2]."), ahead of each
    // member's name in the cause.
    explicit StrictMembers(const cjsonnode& object, std::string path = {})
        : m_object(object), m_path(std::move(path)) {}

    // A saturating count: for members the reader limits or compares itself.
    std::optional<std::uint64_t> count(const char* key);
    // A number that must fit T exactly, such as an identifier.
    template <typename T>
    std::optional<T> exact(const char* key) {
        const std::optional<UnsignedDecimal> read = unsigned_member(key);
        if (!read) {
            return std::nullopt;
        }
        if (read->saturated || read->value > std::numeric_limits<T>::max()) {
            broke(key, "above " + std::to_string(std::numeric_limits<T>::max()));
            return std::nullopt;
        }
        return static_cast<T>(read->value);
    }
    template <typename Real>
    std::optional<Real> real(const char* key);
    // The text, empty when missing; longer than max_bytes breaks the bound.
    std::string text(const char* key, std::size_t max_bytes);
    // A host name or address literal, empty when missing.
    std::string host(const char* key);

    // Lets a reader report a break of its own, or one of a nested object, here: the cause
    // names the member with its path ("feed.port above 65535").
    void mark_broken(std::string cause);
    bool well_formed() const { return !m_broken; }
    // The first break, such as "feed.server longer than 253 bytes"; empty while well formed.
    const std::string& cause() const { return m_cause; }
    const std::string& path() const { return m_path; }

private:
    // The member's scalar text; nothing when it is absent. An object or array where a scalar
    // belongs breaks the bound.
    std::optional<std::string_view> scalar(const char* key);
    std::optional<UnsignedDecimal> unsigned_member(const char* key);
    void broke(const char* key, std::string_view bound);

    const cjsonnode& m_object;
    std::string m_path;
    bool m_broken = false;
    std::string m_cause;
};

}  // namespace kivo::libcommon
