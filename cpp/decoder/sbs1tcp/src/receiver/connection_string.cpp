// Parses a receiver connection string into its transport, target and input format.

#include "receiver/connection_string.h"

#include <cctype>

#include "receiver/transports.h"

namespace kivo::decoder::receiver {

namespace {

constexpr std::size_t kMaxConnectionString = 255;
constexpr std::size_t kMaxHost = 255;
constexpr std::size_t kMaxFirstWord = 510;
constexpr std::uint16_t kLowestPort = 1024;
constexpr unsigned kBeastSerialSpeed = 3500000;
constexpr unsigned kAvrSerialSpeed = 115200;
constexpr unsigned kOtherSerialSpeed = 115200;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool is_digit(char c) {
    // isdigit is undefined for negative values, which a plain char may hold, hence the cast.
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
}

// The decimal number at the start of `text`, modulo 65536, raised to the lowest port a
// receiver may use.
std::uint16_t tcp_port(std::string_view text) {
    // The remainder is taken at each digit, so the value never overflows however long the text is.
    // "70000" gives 4464, "30005x" stops at the x with 30005, and "80" or an empty text is raised
    // to 1024.
    unsigned value = 0;
    for (char c : text) {
        if (!is_digit(c)) {
            break;
        }
        value = (value * 10 + static_cast<unsigned>(c - '0')) % 65536;
    }
    return static_cast<std::uint16_t>(value < kLowestPort ? kLowestPort : value);
}

void set_tcp(ReceiverEndpoint& endpoint, std::string_view rest) {
    endpoint.transport = TransportKind::tcp;
    // "host:30005" gives the target "host" and port 30005; without a colon the host is cut at 255
    // characters and the port is 1024.
    const auto colon = rest.find(':');
    endpoint.target = std::string(rest.substr(0, std::min(colon, kMaxHost)));
    endpoint.port =
        colon == std::string_view::npos ? kLowestPort : tcp_port(rest.substr(colon + 1));
}

// Two defaults apply: text that is missing or does not start with a digit gives the caller's
// fallback, while a number that the serial port does not support gives kOtherSerialSpeed.
unsigned serial_speed(const std::optional<std::string_view>& text, unsigned fallback) {
    if (!text || text->empty() || !is_digit(text->front())) {
        return fallback;
    }
    unsigned long long value = 0;
    for (char c : *text) {
        // Stopping once the value is above 100000000 keeps it at 1000000009 or less, which fits
        // the cast to unsigned below.
        if (!is_digit(c) || value > 100000000) {
            break;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    const auto speed = static_cast<unsigned>(value);
    return serial_speed_supported(speed) ? speed : kOtherSerialSpeed;
}

void set_child(ReceiverEndpoint& endpoint, std::string_view command_text) {
    endpoint.transport = TransportKind::child_process;
    std::string command(command_text);
    // The directory comes from the program's path up to and including its last slash:
    // "/opt/dec/run -x" gives "/opt/dec/". A first word without a slash leaves the directory
    // unset.
    const std::string first_word = command.substr(0, std::min(command.find(' '), kMaxFirstWord));
    if (const auto slash = first_word.find_last_of("/\\"); slash != std::string::npos) {
        endpoint.directory = first_word.substr(0, slash + 1);
    }
    // The web interface of this decoder program reads the JSON files it writes there.
    if (command.find("dump1090-mutability") != std::string::npos &&
        command.find("--write-json") == std::string::npos) {
        // Added before the split below, with a leading space, so that it becomes two further
        // words.
        command += " --write-json /run/dump1090-mutability/";
    }
    std::size_t start = 0;
    // Splits at spaces only; quotes have no special meaning. A run of spaces adds no empty words,
    // so "a  b" gives "a" and "b", and the last word ends at the end of the text.
    while (start < command.size()) {
        const auto end = std::min(command.find(' ', start), command.size());
        if (end > start) {
            endpoint.words.push_back(command.substr(start, end - start));
        }
        start = end + 1;
    }
    // A blank command leaves no words, which start_child answers with a null transport.
    endpoint.target = endpoint.words.empty() ? std::string() : endpoint.words.front();
}

}  // namespace

ReceiverEndpoint parse_connection_string(std::string_view text) {
    text = text.substr(0, kMaxConnectionString);
    std::optional<std::string_view> speed;
    if (const auto at = text.find('@'); at != std::string_view::npos) {
        speed = text.substr(at + 1);
        text = text.substr(0, at);
    }
    ReceiverEndpoint endpoint;
    if (starts_with(text, "exe://")) {
        endpoint.format = BeastBase::InputFormat::avr_plain;
        // The number passed to substr is the length of the prefix just matched, here and in the
        // branches below, so the two must change together.
        set_child(endpoint, text.substr(6));
    } else if (starts_with(text, "file://")) {
        endpoint.transport = TransportKind::file;
        endpoint.target = std::string(text.substr(7));
        // ".txt" counts anywhere in the path, not just at its end.
        endpoint.format = endpoint.target.find(".txt") != std::string::npos
                              ? BeastBase::InputFormat::avr_plain
                              : BeastBase::InputFormat::beast;
    } else if (starts_with(text, "stdin")) {
        endpoint.transport = TransportKind::standard_input;
        // Unlike the other AVR forms, this one lets configure() apply the configuration letters,
        // so a 'C' can still switch it to Beast.
        endpoint.format = BeastBase::InputFormat::avr_configurable;
    } else if (starts_with(text, "avr-tcp://")) {
        endpoint.format = BeastBase::InputFormat::avr_plain;
        set_tcp(endpoint, text.substr(10));
    } else if (starts_with(text, "avr://")) {
        endpoint.transport = TransportKind::serial;
        endpoint.format = BeastBase::InputFormat::avr_plain;
        endpoint.target = std::string(text.substr(6));
        endpoint.speed = serial_speed(speed, kAvrSerialSpeed);
    } else if (starts_with(text, "tcp://")) {
        endpoint.format = BeastBase::InputFormat::beast;
        set_tcp(endpoint, text.substr(6));
    } else {
        // Whatever matches no prefix is taken as a serial device path, even an empty text, so the
        // parser itself reports no error; a bad path shows only when the port is opened.
        endpoint.transport = TransportKind::serial;
        endpoint.format = BeastBase::InputFormat::beast;
        endpoint.target = std::string(text);
        endpoint.speed = serial_speed(speed, kBeastSerialSpeed);
    }
    return endpoint;
}

}  // namespace kivo::decoder::receiver
