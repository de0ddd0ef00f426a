#pragma once

// Thin wrappers of C library services. Call these qualified: gettimeofday also names a C
// library function.
namespace util {

// Writes the calling thread's stack (at most 20 frames, one line each) to the file.
bool dump_backtrace(const char* path);

// The system's wall clock in seconds since the epoch, with microseconds; 0 on failure.
double gettimeofday();

}  // namespace util
