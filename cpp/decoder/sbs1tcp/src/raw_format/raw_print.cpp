// The raw recording printer and its command line.

#include "sbs1tcp/raw_format/raw_print.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>

#include "sbs1tcp/raw_format/raw_reader.h"

namespace kivo::decoder::raw_writer {

namespace {

// Seconds with the fraction of the chunk's timestamp unit.
std::string format_timestamp(std::uint8_t flags, std::uint64_t timestamp) {
    // The remainder is zero-padded to the unit's width, so 5007 ms prints as 5.007 and not 5.7.
    if (flags & (chunk_flag::kReceiverMillisecondsOfDay | chunk_flag::kReceiveTimeMilliseconds)) {
        return fmt::format("{}.{:03}", timestamp / 1000, timestamp % 1000);
    }
    if (flags & chunk_flag::kReceiveTimeMicroseconds) {
        return fmt::format("{}.{:06}", timestamp / 1'000'000, timestamp % 1'000'000);
    }
    // No unit flag set means nanoseconds.
    return fmt::format("{}.{:09}", timestamp / 1'000'000'000, timestamp % 1'000'000'000);
}

void print_usage(std::string_view program, std::ostream& to) {
    to << "usage: " << program << " RECORDING...\n"
       << "Prints each frame of the recordings: timestamp in seconds, frame in hex.\n";
}

}  // namespace

// Returns 0 at a clean end of input and 1 at the first chunk that cannot be read. Frames of
// earlier chunks have been written by then, but none of the failing chunk, even if some of its
// records decoded.
int print_recording(std::string_view name, std::istream& in, std::ostream& out,
                    std::ostream& errors) {
    RawReader reader;
    RawChunk chunk;
    // Byte position where the current chunk starts, kept for the error message.
    std::uint64_t offset = 0;
    for (std::uint64_t index = 0;; ++index) {
        const RawReadStatus status = reader.read(in, chunk);
        if (status == RawReadStatus::EndOfInput) {
            return 0;
        }
        if (status != RawReadStatus::Ok) {
            errors << fmt::format("{}: chunk {} at byte {}: {}\n", name, index, offset,
                                  describe(status));
            return 1;
        }
        std::string line;
        for (const RawFrame& frame : chunk.frames) {
            line = format_timestamp(chunk.header.flags, frame.timestamp);
            line += ' ';
            for (unsigned i = 0; i < frame.message.length(); ++i) {
                fmt::format_to(std::back_inserter(line), "{:02X}", frame.message.frame[i]);
            }
            if (chunk.header.flags & chunk_flag::kSignalLevel) {
                fmt::format_to(std::back_inserter(line), " {}", frame.message.signal_level);
            }
            line += '\n';
            out << line;
        }
        // The header's length is that of the stored payload, compressed or not, so the sum follows
        // positions in the file.
        offset += kChunkHeaderSize + chunk.header.length;
    }
}

// Exit codes: 0 for success or help, 1 for a file that cannot be opened or read to its end, 2 for
// a call without files.
int run_raw_print(std::span<char* const> arguments, std::ostream& out, std::ostream& errors) {
    // The argument list may be empty or start with a null pointer, so the name needs a fallback.
    const std::string_view program =
        arguments.empty() || arguments[0] == nullptr ? "kivofeed-raw-print" : arguments[0];
    // Taking a subspan from 1 of an empty span is undefined, hence the check.
    const auto files = arguments.empty() ? arguments : arguments.subspan(1);
    // A help option in any position wins before a file is opened.
    const bool help = std::ranges::any_of(files, [](const char* argument) {
        return std::string_view(argument) == "-h" || std::string_view(argument) == "--help";
    });
    if (help) {
        print_usage(program, out);
        return 0;
    }
    if (files.empty()) {
        print_usage(program, errors);
        return 2;
    }
    // The first failing file ends the run; files after it are not opened.
    for (const char* file : files) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            errors << file << ": cannot open\n";
            return 1;
        }
        if (print_recording(file, in, out, errors) != 0) {
            return 1;
        }
    }
    return 0;
}

}  // namespace kivo::decoder::raw_writer
