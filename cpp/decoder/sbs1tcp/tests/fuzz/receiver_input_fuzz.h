// The receiver driver run over fuzzed input, shared by the Beast and AVR fuzzers.

#pragma once

// Drives the Beast/AVR driver over fuzzed receiver input: every accepted frame must have the
// length its downlink format needs, and raw output must stay within one frame's size.
#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/receiver/frame_sanitizer.h>

#include <cstdio>
#include <cstdlib>

#include "support/receiver_test_support.h"

namespace receiver_fuzz {

// The driver's log lines about dropped frames would be most of the run time.
inline void silence_log_lines() {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        std::abort();
    }
}

inline void run(const std::uint8_t* data, std::size_t size,
                kivo::decoder::BeastBase::InputFormat format) {
    using kivo::decoder::TransportKind;
    if (size == 0) {
        return;
    }
    // The first byte picks the source, the settings and where the reads split the rest.
    const std::uint8_t setup = data[0];
    const std::size_t chunk = 1 + (setup >> 3);
    std::deque<receiver_test::Bytes> chunks;
    for (std::size_t at = 1; at < size; at += chunk) {
        const std::size_t end = std::min(size, at + chunk);
        chunks.emplace_back(data + at, data + end);
    }
    kivo::decoder::BeastBase driver("");
    driver.setConfigString((setup & 1) != 0 ? "g" : "G");
    driver.set_force_local_time((setup & 2) != 0);
    driver.toggle_poison((setup & 4) != 0);
    driver.set_raw_callback([](const void*, unsigned length) {
        if (length > 44) {
            std::abort();
        }
    });
    const auto kind = (setup & 4) != 0 ? TransportKind::child_process : TransportKind::tcp;
    driver.connect(
        std::make_unique<receiver_test::MemoryTransport>(std::move(chunks), kind, nullptr), format);
    driver.configure();
    for (int calls = 0; calls < 100000; ++calls) {
        kivo::libdecode::ModeSMessage message{};
        const int rc = driver.get_message(message);
        if (rc < 0) {
            break;
        }
        if (rc == 0 && kivo::decoder::ModeSFrameSanitizer::frame_length(message.get_df()) !=
                           message.length()) {
            std::abort();
        }
    }
}

}  // namespace receiver_fuzz
