// Where a receiver connection string points the Beast/AVR driver.

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sbs1tcp/receiver/beast_base.h>

namespace kivo::decoder::receiver {

// Where a connection string points the Beast/AVR driver, and in which input format.
struct ReceiverEndpoint {
    TransportKind transport = TransportKind::none;
    BeastBase::InputFormat format = BeastBase::InputFormat::beast;
    std::string target;                    // device or file path, host name
    std::uint16_t port = 0;                // TCP
    unsigned speed = 0;                    // serial, baud
    std::vector<std::string> words;        // child process: the program, then its arguments
    std::optional<std::string> directory;  // child process: its working directory
};

// "exe://" command, "file://" path, "stdin", "avr-tcp://" host[:port], "avr://" device[@speed],
// "tcp://" host[:port], or a serial device[@speed].
ReceiverEndpoint parse_connection_string(std::string_view text);

}  // namespace kivo::decoder::receiver
