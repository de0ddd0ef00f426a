// Reads the owner's answers line by line for the sign-up wizard.

#pragma once

#include <initializer_list>
#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// Reading the owner's answers, one line each, for the sign-up wizard.
namespace kivo::decoder::signup {

// The wizard's input has ended (end of file or a read error): no answer can come any more.
class InputEnded : public std::runtime_error {
public:
    InputEnded() : std::runtime_error("the input has ended") {}
};

// The next line without its line feed. Throws InputEnded when no line can be read.
std::string read_string(std::istream& input);

// An empty line gives def; otherwise the line's leading decimal number (blanks before it
// skipped, text after it ignored), or 0 when there is none or it lies outside 1..maximum.
int read_option(std::istream& input, int maximum, int def = 0);

// An empty line gives def; otherwise the line when it is one of the choices exactly.
std::optional<std::string> read_one_of(std::istream& input,
                                       std::initializer_list<std::string_view> choices,
                                       std::optional<std::string_view> def = std::nullopt);

// "yes" or "no" (an empty line gives def); nothing for any other answer.
std::optional<bool> read_bool(std::istream& input, std::optional<bool> def = std::nullopt);

// Not empty, no byte of 0x20 or less, exactly one "@", not first and followed by at least two
// characters. Bytes from 0x80 up are allowed, so addresses with non-ASCII letters pass.
bool validate_email(std::string_view email);

// The line's leading number as a float (blanks before it skipped, text after it ignored);
// nothing when the line does not begin with one.
std::optional<float> parse_leading_float(const std::string& line);

}  // namespace kivo::decoder::signup
