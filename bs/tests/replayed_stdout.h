#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <test_support/capture_stdout.h>

// Captures standard output like StdoutCapture; when the test has failed meanwhile, writes what
// it caught (the failure messages among it) to the real standard output at the end.
class ReplayedStdout {
public:
    ReplayedStdout() { m_capture.emplace(); }
    ~ReplayedStdout() {
        std::fflush(stdout);
        const std::string caught = m_capture->text();
        m_capture.reset();
        if (::testing::Test::HasFailure()) {
            std::fputs(caught.c_str(), stdout);
        }
    }
    ReplayedStdout(const ReplayedStdout&) = delete;
    ReplayedStdout& operator=(const ReplayedStdout&) = delete;

    std::string until(std::string_view marker) const { return m_capture->until(marker); }

private:
    std::optional<StdoutCapture> m_capture;
};
