// Reads and interprets the owner's answers in the sign-up wizard.

#include <sbs1tcp/signup/signup_input.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace kivo::decoder::signup {

// Turns the owner's typed lines into numbers, listed words, yes/no answers and floats. The stream
// readers all take their line from read_string, which clears old error flags and throws InputEnded
// when no line can be read, so a caller's retry loop ends there instead of spinning. Unusable text
// comes back as 0 or nullopt, which leaves the decision to ask again to the caller.
std::string read_string(std::istream& input) {
    input.clear();
    std::string line;
    if (!std::getline(input, line)) {
        throw InputEnded();
    }
    return line;
}

// Returns 0 for an unusable answer, so real options start at 1. An empty line gives def without a
// range check.
int read_option(std::istream& input, int maximum, int def) {
    const std::string line = read_string(input);
    if (line.empty()) {
        return def;
    }
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(line.c_str(), &end, 10);
    // The range is checked while the value is still a long: with a maximum of 65535, 70000 gives 0
    // and is never narrowed to int.
    if (end == line.c_str() || errno == ERANGE || value < 1 || value > maximum) {
        return 0;
    }
    return static_cast<int>(value);
}

std::optional<std::string> read_one_of(std::istream& input,
                                       std::initializer_list<std::string_view> choices,
                                       std::optional<std::string_view> def) {
    std::string line = read_string(input);
    if (line.empty() && def) {
        return std::string(*def);
    }
    if (std::find(choices.begin(), choices.end(), line) != choices.end()) {
        return line;
    }
    return std::nullopt;
}

std::optional<bool> read_bool(std::istream& input, std::optional<bool> def) {
    std::optional<std::string_view> text_default;
    if (def) {
        text_default = *def ? "yes" : "no";
    }
    const auto answer = read_one_of(input, {"yes", "no"}, text_default);
    if (!answer) {
        return std::nullopt;
    }
    return *answer == "yes";
}

bool validate_email(std::string_view email) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and count as
    // control characters.
    const bool has_blank_or_control = std::any_of(
        email.begin(), email.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; });
    const auto at = email.find('@');
    // "a@bc" passes with 4 - 1 - 1 = 2 characters after the @, "a@b" fails with 1.
    return !email.empty() && !has_blank_or_control && at != std::string_view::npos && at != 0 &&
           email.find('@', at + 1) == std::string_view::npos && email.size() - at - 1 >= 2;
}

std::optional<float> parse_leading_float(const std::string& line) {
    char* end = nullptr;
    const float value = std::strtof(line.c_str(), &end);
    if (end == line.c_str()) {
        return std::nullopt;
    }
    return value;
}

}  // namespace kivo::decoder::signup
