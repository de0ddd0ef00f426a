// What the logger worker writes to standard output while a test's body runs.

#pragma once

#include <string>
#include <string_view>

#include <libcommon/console_logger.h>

#include <test_support/capture_stdout.h>

// Logged after the body: once it shows on stdout, the worker has written all before it.
inline constexpr std::string_view kEndOfTestOutput = "--- end of captured log ---";

// What the logger worker writes to stdout while body runs.
template <typename Body>
std::string logged_by(Body body) {
    StdoutCapture capture;
    body();
    kivo::libcommon::error("{}", kEndOfTestOutput);
    return capture.until(kEndOfTestOutput);
}
