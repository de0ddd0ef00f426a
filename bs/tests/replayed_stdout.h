// Captured standard output that is replayed when the test has failed, for the feed tests.

#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>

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
    // Whether the marker was written `n` times within a generous wait (it ends at the marker).
    bool wait_count(std::string_view marker, std::size_t n) const {
        return test_support::eventually(
            [&] {
                std::fflush(stdout);
                const std::string all = m_capture->text();
                std::size_t seen = 0;
                for (auto at = all.find(marker); at != std::string::npos;
                     at = all.find(marker, at + marker.size())) {
                    ++seen;
                }
                return seen >= n;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(2));
    }

private:
    std::optional<StdoutCapture> m_capture;
};
