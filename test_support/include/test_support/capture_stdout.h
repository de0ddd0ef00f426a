// Captures standard output to a file, so tests can read back what the logger worker wrote.

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

// Sends descriptor 1 to a temporary file while alive, so the logger worker's lines can be read
// back. The worker writes asynchronously, so readers wait for a marker line to appear.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/kivo_stdout_XXXXXX";
        m_fd = ::mkstemp(name);
        m_path = name;
        m_saved = ::dup(STDOUT_FILENO);
        ::dup2(m_fd, STDOUT_FILENO);
    }
    ~StdoutCapture() {
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        ::close(m_fd);
        ::unlink(m_path.c_str());
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string text() const {
        std::ifstream in(m_path, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    // Everything written until the marker text shows up (at most a few seconds).
    std::string until(std::string_view marker) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::fflush(stdout);
            std::string all = text();
            if (all.find(marker) != std::string::npos ||
                std::chrono::steady_clock::now() > deadline) {
                return all;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    int m_fd = -1;
    int m_saved = -1;
    std::string m_path;
};
