// The receiver connection strings: prefixes, ports, speeds and child commands without a shell.

#include "receiver/connection_string.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kivo::decoder::TransportKind;
using kivo::decoder::receiver::parse_connection_string;
using Format = kivo::decoder::BeastBase::InputFormat;

// Tables of input texts are run through parse_connection_string, and the endpoint it returns is
// compared field by field with the expected row. The first test covers TCP, serial, file and
// standard input, where the prefix decides transport and format and the rest gives target and port
// or speed. The second covers commands to be started as a child process, where the text becomes a
// list of words and a working directory. The rows share no state, so a new form of connection
// string needs only a new row.
struct EndpointCase {
    std::string text;
    TransportKind transport;
    Format format;
    std::string target;
    // One column for two endpoint fields: compared with port in TCP rows and with speed in all
    // others, so file and standard input rows expect a speed of 0.
    unsigned port_or_speed;
    const char* what;
};

TEST(ConnectionStringTest, PrefixesPortsAndSpeeds) {
    const std::string long_host(300, 'h');
    const EndpointCase cases[] = {
        {"tcp://beast.local", TransportKind::tcp, Format::beast, "beast.local", 1024,
         "no port: 1024"},
        {"tcp://beast.local:80", TransportKind::tcp, Format::beast, "beast.local", 1024,
         "ports below 1024 are raised"},
        {"tcp://10.0.0.2:70000", TransportKind::tcp, Format::beast, "10.0.0.2", 4464,
         "ports are taken modulo 65536"},
        {"tcp://10.0.0.2:30005", TransportKind::tcp, Format::beast, "10.0.0.2", 30005,
         "Beast over TCP"},
        {"tcp://10.0.0.2:x", TransportKind::tcp, Format::beast, "10.0.0.2", 1024, "no number"},
        {"avr-tcp://127.0.0.1:30002", TransportKind::tcp, Format::avr_plain, "127.0.0.1", 30002,
         "AVR over TCP"},
        {"avr://dev/ttyUSB0@57600", TransportKind::serial, Format::avr_plain, "dev/ttyUSB0", 57600,
         "an AVR serial receiver at a listed speed"},
        {"avr://dev/ttyUSB0", TransportKind::serial, Format::avr_plain, "dev/ttyUSB0", 115200,
         "AVR serial default"},
        {"/dev/ttyUSB0@12345", TransportKind::serial, Format::beast, "/dev/ttyUSB0", 115200,
         "a speed that is not listed"},
        {"/dev/ttyUSB0@921600", TransportKind::serial, Format::beast, "/dev/ttyUSB0", 921600,
         "a listed speed"},
        {"/dev/ttyUSB0", TransportKind::serial, Format::beast, "/dev/ttyUSB0", 3500000,
         "Beast serial default"},
        {"/dev/ttyUSB0@fast", TransportKind::serial, Format::beast, "/dev/ttyUSB0", 3500000,
         "a speed text without a digit"},
        {"file:///var/rec/frames.txt", TransportKind::file, Format::avr_plain,
         "/var/rec/frames.txt", 0, "a text file holds AVR lines"},
        {"file:///var/rec/frames.bin", TransportKind::file, Format::beast, "/var/rec/frames.bin", 0,
         "any other file Beast binary"},
        {"stdin", TransportKind::standard_input, Format::avr_configurable, "", 0, "standard input"},
        {"stdin-anything", TransportKind::standard_input, Format::avr_configurable, "", 0,
         "anything starting with stdin"},
        {"tcp://" + long_host + ":30005", TransportKind::tcp, Format::beast, std::string(249, 'h'),
         1024, "only the first 255 characters count"},
    };
    for (const auto& c : cases) {
        const auto endpoint = parse_connection_string(c.text);
        EXPECT_EQ(endpoint.transport, c.transport) << c.what;
        EXPECT_EQ(endpoint.format, c.format) << c.what;
        EXPECT_EQ(endpoint.target, c.target) << c.what;
        // The field that does not belong to the transport is not looked at: a TCP row says nothing
        // about speed, nor a serial row about port.
        const unsigned got =
            endpoint.transport == TransportKind::tcp ? endpoint.port : endpoint.speed;
        EXPECT_EQ(got, c.port_or_speed) << c.what;
    }
}

TEST(ConnectionStringTest, ChildCommandsRunWithoutAShell) {
    struct ChildCase {
        std::string text;
        // The program as written comes first, with its path, then its arguments in order.
        std::vector<std::string> words;
        // Keeps its closing separator. nullopt means that no directory was found in the program
        // word, which is not the same as an empty string.
        std::optional<std::string> directory;
        const char* what;
    };
    // The directory comes from the first word alone: in the last row the text ends in "/", yet
    // "/bin/" is expected. The two blanks in the first row must not yield an empty word. The JSON
    // option is added for a bare dump1090-mutability and for one with a path alike, but only if
    // the words do not hold it already.
    const ChildCase cases[] = {
        {"exe:///usr/bin/dump1090  --net --quiet",
         {"/usr/bin/dump1090", "--net", "--quiet"},
         "/usr/bin/",
         "split at blanks; the program's directory is the working directory"},
        {"exe://dump1090-mutability --net",
         {"dump1090-mutability", "--net", "--write-json", "/run/dump1090-mutability/"},
         std::nullopt,
         "this decoder gets its JSON directory; a bare name has no directory of its own"},
        {"exe:///usr/bin/dump1090-mutability --write-json /tmp/j",
         {"/usr/bin/dump1090-mutability", "--write-json", "/tmp/j"},
         "/usr/bin/",
         "unless it is given one"},
        {"exe://C:\\dump\\dump1090.exe --net",
         {"C:\\dump\\dump1090.exe", "--net"},
         "C:\\dump\\",
         "a backslash also ends the directory"},
        {"exe:///bin/echo a;rm -rf /",
         {"/bin/echo", "a;rm", "-rf", "/"},
         "/bin/",
         "shell syntax stays plain arguments"},
    };
    for (const auto& c : cases) {
        const auto endpoint = parse_connection_string(c.text);
        EXPECT_EQ(endpoint.transport, TransportKind::child_process) << c.what;
        EXPECT_EQ(endpoint.format, Format::avr_plain) << c.what;
        // Compares the whole list, so an extra, missing or reordered word fails the row.
        EXPECT_EQ(endpoint.words, c.words) << c.what;
        EXPECT_EQ(endpoint.directory, c.directory) << c.what;
    }
}

}  // namespace
