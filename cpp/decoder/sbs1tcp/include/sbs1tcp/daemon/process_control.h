// The run flag, stop signals and the two ways the process ends (exit or re-exec).

#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// The process's run state, the stop signals and the two ways the process ends: exit and
// executing itself again.
namespace kivo::decoder {

// The run flag: every worker loop polls it; cleared by global_terminate and the stop signals.
extern std::atomic<bool> g_working;
// Set when the orderly stop shall execute the program again instead of exiting.
extern std::atomic<bool> g_restart;
void SetWorkingForTest(bool working);
void SetRestartForTest(bool restart);

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler stores the run flag");

// Begins the orderly stop: status key shutdown=yes, run flag cleared, the process-wide stop
// request (libcommon's process_stop) requested, which ends every wait watching it. Any thread;
// more than once is harmless.
void global_terminate();

// SIGINT and SIGTERM begin the orderly stop (run flag cleared, the process-wide stop request's
// async-signal-safe half); during it, they end the process at once with status 245 (SIGINT: by
// its default action). Other signals are ignored. Async-signal-safe.
void sighandler(int sig);

// Installs sighandler for SIGUSR1, SIGUSR2, SIGTERM, SIGABRT, SIGINT and SIGHUP and ignores
// SIGPIPE.
void install_signal_handlers();

// Waits until the run flag clears, the process-wide stop is requested, or the time has passed;
// true when stopped. Wakes at once on a stop, and then completes a signal handler's request so
// that condition waits end too. For the main thread.
bool wait_for_stop(std::chrono::milliseconds timeout);

// Keeps copies of standard output and error as they were at start, before any capture
// replaces them, so a restart hands the new image the original streams.
void save_standard_streams();

// Marks that the output filter captures the standard streams: ending the process or executing
// it again first drains and removes the capture, so no line is lost.
void note_output_filter_installed();

// Flushes the streams and the logger's queue, then ends the process without running exit
// handlers (threads that are not joined may still run). For the main thread only.
[[noreturn]] void end_process_now(int status);

// Reads a symbolic link as readlink(2) does.
using ReadLink = std::function<ssize_t(const char* path, char* buffer, std::size_t size)>;

// The path of the running program's file as /proc/self/exe names it; empty when the link
// cannot be read or the file has been replaced or removed since the start.
std::string own_executable_path(const ReadLink& read_link = ::readlink);

// Executes the program's file again (the path /proc/self/exe names, so the process keeps its
// name) with argv after restoring the saved standard streams. Every thread must have been
// stopped. Returns never: when the file is gone or the exec fails, the process ends with
// status 1.
[[noreturn]] void execute_again(char** argv);

}  // namespace kivo::decoder
