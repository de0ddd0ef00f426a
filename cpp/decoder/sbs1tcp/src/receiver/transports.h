// Factories for each kind of receiver byte source.

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <libcommon/dns_resolve.h>
#include <sbs1tcp/receiver/receiver_transport.h>

namespace kivo::libcommon {
class StopSignal;
}

// The receiver's byte sources. Each returns nothing when it cannot be opened.
namespace kivo::decoder::receiver {

// Every address the name resolves to (again on each call), in turn.
std::unique_ptr<ReceiverTransport> connect_tcp(const std::string& host, std::uint16_t port,
                                               const kivo::libcommon::StopSignal* stop);
// One address already resolved; silent, with errno telling why it failed.
std::unique_ptr<ReceiverTransport> connect_tcp(const util::ResolvedAddress& address,
                                               std::uint16_t port,
                                               const kivo::libcommon::StopSignal* stop);

// Raw 8 data bits with RTS/CTS at `speed` baud (one of serial_speed_supported's).
std::unique_ptr<ReceiverTransport> open_serial(const std::string& device, unsigned speed,
                                               const kivo::libcommon::StopSignal* stop);
bool serial_speed_supported(unsigned speed);
// The termios code of a listed speed.
std::optional<unsigned> serial_speed_code(unsigned speed);

// `words[0]` run directly with the rest as its arguments, in `directory` when given; its
// standard output and error are the input. Closing stops it: SIGTERM, then SIGKILL.
std::unique_ptr<ReceiverTransport> start_child(const std::vector<std::string>& words,
                                               const std::optional<std::string>& directory,
                                               const kivo::libcommon::StopSignal* stop,
                                               ChildStopTiming timing);

std::unique_ptr<ReceiverTransport> open_file(const std::string& path,
                                             const kivo::libcommon::StopSignal* stop);
// Standard input stays open when the transport closes: another descriptor would take its
// number and be read as input on the next connection.
std::unique_ptr<ReceiverTransport> open_standard_input(const kivo::libcommon::StopSignal* stop);

}  // namespace kivo::decoder::receiver
