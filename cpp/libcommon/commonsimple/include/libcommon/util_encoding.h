#pragma once

// Hexadecimal and Base64 encodings.

#include <cstdint>
#include <string>
#include <string_view>

namespace util {

// The value of one uppercase hexadecimal digit, unchecked: c - '0' up to '9',
// else c - 55, cut to 8 bits.
std::uint8_t hex_to_bin_uppercase(char c);

// Pairs of hexadecimal digits (either case) to bytes; a last unpaired digit is
// dropped. An illegal character throws the C string
// "hex_to_bin - illegal hex char" (a const char*, not an exception class).
std::string hex_to_bin(const std::string& hex);

// The same into another byte string type; instantiated for
// std::basic_string<unsigned char>.
template <typename Bytes>
Bytes hex_to_bin_sv(std::string_view hex);

// Each byte's value (0 to 255) formatted with a printf format such as "%02x".
std::string bin_to_hex(const std::string& bytes, const char* format);

// RFC 4648 base64 with "=" padding.
std::string base64_encode(const std::string& bytes);

// Lenient decoder: takes the standard and the URL-safe alphabet, padded or
// not; other characters (and "=") count as 0 and nothing is rejected.
std::string base64_decode(const void* data, unsigned int length);

}  // namespace util
