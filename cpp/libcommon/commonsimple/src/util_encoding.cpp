// Hexadecimal and Base64 encoding and decoding.

#include "libcommon/util_encoding.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace util {
namespace {

// Turns bytes into hexadecimal or Base64 text and back. The hexadecimal decoders share one
// template that checks each digit and throws on an illegal one, while the Base64 decoder looks
// bytes up in a table built at compile time from the encoder's alphabet and reports no errors.
// Both Base64 directions work on groups of three bytes and four characters, with a separate step
// for a short last group.
constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 6-bit value of each byte for the decoder: both alphabets, every other byte 0.
constexpr std::array<std::uint8_t, 256> make_b64_index() {
    std::array<std::uint8_t, 256> index{};
    for (std::uint8_t v = 0; v < 64; ++v) {
        index[static_cast<unsigned char>(kBase64Alphabet[v])] = v;
    }
    // These extra characters share the values of '+' (62) and '/' (63), so text from several
    // variants decodes without being told which one it is.
    index['-'] = 62;  // URL-safe and other variants
    index['.'] = 62;
    index[','] = 63;
    index['_'] = 63;
    return index;
}
constexpr std::array<std::uint8_t, 256> B64index = make_b64_index();

int hex_digit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    // The thrown value is a string literal, so a handler must catch const char*; one for
    // std::exception does not see it.
    throw "hex_to_bin - illegal hex char";
}

template <typename Bytes>
Bytes hex_pairs_to_bytes(std::string_view hex) {
    Bytes out;
    out.reserve(hex.size() / 2);
    // Testing i + 1 avoids the wrap that size() - 1 would have on empty input. For "4A6" the loop
    // yields the byte 0x4A and leaves the 6 to the check below.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = hex_digit(hex[i]);
        const int low = hex_digit(hex[i + 1]);
        out.push_back(static_cast<typename Bytes::value_type>(high << 4 | low));
    }
    if (hex.size() % 2 != 0) {
        hex_digit(hex.back());  // an unpaired digit is dropped, but must be legal
    }
    return out;
}

}  // namespace

std::uint8_t hex_to_bin_uppercase(char c) {
    const auto u = static_cast<unsigned char>(c);
    // 'A' is 65, so subtracting 55 gives 10. Nothing is validated: the caller must pass 0-9 or
    // A-F, since 'a' would give 42.
    return static_cast<std::uint8_t>(u <= '9' ? u - '0' : u - 55);
}

std::string hex_to_bin(const std::string& hex) {
    return hex_pairs_to_bytes<std::string>(hex);
}

template <typename Bytes>
Bytes hex_to_bin_sv(std::string_view hex) {
    return hex_pairs_to_bytes<Bytes>(hex);
}
// The template's body is in this source file, so callers elsewhere can link only against types
// instantiated here; another Bytes type needs its own line.
template std::basic_string<unsigned char> hex_to_bin_sv<std::basic_string<unsigned char>>(
    std::string_view);

std::string bin_to_hex(const std::string& bytes, const char* format) {
    std::string out;
    char buffer[64];
    for (const char c : bytes) {
        // The cast to unsigned char stops sign extension: with "%02x", a negative char would
        // otherwise print as ffffffff and not ff.
        const int n = std::snprintf(buffer, sizeof buffer, format, static_cast<unsigned char>(c));
        if (n > 0) {
            // snprintf returns the length it wanted to write, which can exceed the buffer, so the
            // count is capped at the 63 characters actually stored.
            out.append(buffer,
                       std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
        }
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    for (; left >= 3; left -= 3, p += 3) {
        const std::uint32_t v = std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
        out += kBase64Alphabet[v >> 18 & 63];
        out += kBase64Alphabet[v >> 12 & 63];
        out += kBase64Alphabet[v >> 6 & 63];
        out += kBase64Alphabet[v & 63];
    }
    if (left > 0) {
        // Missing bytes count as zero bits. The single byte 0x4D gives v = 0x4D0000, whose top
        // sextets are 19 and 16, hence "TQ==".
        const std::uint32_t v =
            std::uint32_t{p[0]} << 16 | (left == 2 ? std::uint32_t{p[1]} << 8 : 0);
        out += kBase64Alphabet[v >> 18 & 63];
        out += kBase64Alphabet[v >> 12 & 63];
        out += left == 2 ? kBase64Alphabet[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_decode(const void* data, unsigned int length) {
    if (length == 0) {
        return {};
    }
    const auto* in = static_cast<const unsigned char*>(data);
    // Positions past the end read as 0.
    const auto at = [&](std::size_t i) -> std::uint32_t {
        return i < length ? B64index[in[i]] : 0;
    };

    // The last group is handled apart when it is short or ends in '='. Length 8 ending in '='
    // gives 2 - 1 = 1 full group, and so does length 6 without padding. The early return for
    // length 0 keeps in[length - 1] valid.
    const bool padded = length % 4 != 0 || in[length - 1] == '=';
    const std::size_t full_groups = (std::size_t{length} + 3) / 4 - (padded ? 1 : 0);

    std::string out;
    out.reserve(full_groups * 3 + 2);
    for (std::size_t g = 0; g < full_groups; ++g) {
        const std::size_t i = g * 4;
        const std::uint32_t v = at(i) << 18 | at(i + 1) << 12 | at(i + 2) << 6 | at(i + 3);
        out += static_cast<char>(v >> 16 & 0xFF);
        out += static_cast<char>(v >> 8 & 0xFF);
        out += static_cast<char>(v & 0xFF);
    }
    if (padded) {
        const std::size_t i = full_groups * 4;
        std::uint32_t v = at(i) << 18 | at(i + 1) << 12;
        out += static_cast<char>(v >> 16 & 0xFF);
        // A third character carries the second byte: "TWE=" decodes to 0x4D 0x61, while "TQ=="
        // stops after 0x4D.
        if (i + 2 < length && in[i + 2] != '=') {
            v |= at(i + 2) << 6;
            out += static_cast<char>(v >> 8 & 0xFF);
        }
    }
    return out;
}

}  // namespace util
