// The raw recording printer: dumps recorded frames as text lines.

#pragma once

#include <istream>
#include <ostream>
#include <span>
#include <string_view>

namespace kivo::decoder::raw_writer {

// Prints every frame of a stream of raw frame chunks (a recording), one line each: the
// timestamp in seconds of its unit, the frame in hexadecimal with its parity recomputed, and
// the signal level when the chunk carries one. Stops at the first damaged chunk with a line on
// `errors` that starts with `name`; returns 0 when the whole stream was read, else 1.
int print_recording(std::string_view name, std::istream& in, std::ostream& out,
                    std::ostream& errors);

// The kivofeed-raw-print command with its arguments (the program name first): prints each
// recording the arguments name, in order. Its exit status: 0 when all were printed, or when
// -h or --help asked for the usage text (on `out`); 1 for a file that cannot be opened or is
// damaged; 2 without a file (the usage text on `errors`).
int run_raw_print(std::span<char* const> arguments, std::ostream& out, std::ostream& errors);

}  // namespace kivo::decoder::raw_writer
