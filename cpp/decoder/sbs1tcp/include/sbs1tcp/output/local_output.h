// Routes the processing thread's local output to BaseStation clients or standard output.

#pragma once

#include <cstdio>
#include <string_view>

#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>

// The local output of the processing thread: SBS-1 BaseStation lines to the BaseStation
// server's clients, or decoded text lines on standard output, as g_output_type
// (receiver_globals.h) selects.
namespace kivo::decoder {

// Where decoded text lines go (standard output once chosen).
extern std::FILE* g_outfile;

// BaseStation lines for one record after a frame of downlink format `kind`; 255: the lines
// that tell clients the aircraft is gone (the purge's). They go out with flush_local_output.
// Processing thread only.
void acc_send_30003(kivo::libdecode::sAircraft& aircraft, unsigned char kind);

// One decoded text line to g_outfile, written with flush_local_output; `date` is the frame's
// UTC date ("YYYY-MM-DD"). A failed write begins the orderly stop. Processing thread only.
void acc_send(const kivo::libdecode::sAircraft& aircraft,
              const kivo::libdecode::ModeSMessage& frame, std::string_view date);

// Sends the BaseStation lines and writes the decoded text lines gathered since the last
// flush. Processing thread only: at the end of every pass, before it waits for frames, and
// after the purge.
void flush_local_output();

// Makes decoded text lines on the stream (standard output in the program) the local output.
// Before the processing thread starts.
void select_decoded_text_output(std::FILE* out = stdout);

}  // namespace kivo::decoder
