// The main thread's whole run, from option parsing to the orderly stop.

#pragma once

#include <sbs1tcp/daemon/daemon_parts.h>

namespace kivo::decoder {

// 1 when /usr/bin/piaware exists, else 0; the receiver configuration step may raise it to 2.
extern int g_has_piaware;
void SetHasPiawareForTest(int has_piaware);

// The whole life of the program on the main thread. Returns the exit status of the one-shot
// modes and of a failed receiver configuration (-1); after an orderly stop it ends the process
// itself (exit 0, or executing the program again).
int init_sbs1tcp(int argc, char** argv, DaemonParts& parts);
int init_sbs1tcp(int argc, char** argv);

}  // namespace kivo::decoder
