// Byte fixtures, a pseudo-terminal and a scripted transport for the receiver driver tests.

#pragma once

// Byte fixtures and a scripted transport for the receiver driver tests.

#include <sbs1tcp/receiver/beast_base.h>

#include <pty.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <test_support/frame_from_hex.h>
#include <test_support/net_test_peers.h>

namespace receiver_test {

// A pseudo-terminal standing in for a serial receiver: the driver opens `name`, the test writes
// and reads the receiver's side on `master` and checks the line settings on `slave`.
struct PseudoTerminal {
    PseudoTerminal() {
        int master_fd = -1;
        int slave_fd = -1;
        if (::openpty(&master_fd, &slave_fd, name, nullptr, nullptr) == 0) {
            master.reset(master_fd);
            slave.reset(slave_fd);
        }
    }
    bool open() const { return master.get() >= 0; }

    net_test::Fd master;
    net_test::Fd slave;
    char name[128] = {};
};

using Bytes = std::vector<std::uint8_t>;
using kivo::libdecode::testing::bytes_from_hex;

// A Beast binary frame: 0x1A, the type, then the timestamp, signal and frame with every 0x1A
// doubled.
inline Bytes beast_body_frame(char type, const Bytes& body) {
    Bytes out = {0x1A, static_cast<std::uint8_t>(type)};
    for (std::uint8_t b : body) {
        out.push_back(b);
        if (b == 0x1A) {
            out.push_back(0x1A);
        }
    }
    return out;
}

inline Bytes beast_frame(char type, std::uint64_t timestamp, std::uint8_t signal,
                         const Bytes& payload) {
    Bytes body;
    for (int shift = 40; shift >= 0; shift -= 8) {
        body.push_back(static_cast<std::uint8_t>(timestamp >> shift));
    }
    body.push_back(signal);
    body.insert(body.end(), payload.begin(), payload.end());
    return beast_body_frame(type, body);
}

inline Bytes beast_mode_s(std::uint64_t timestamp, std::uint8_t signal, std::string_view hex) {
    const Bytes frame = bytes_from_hex(hex);
    return beast_frame(frame.size() == 7 ? '2' : '3', timestamp, signal, frame);
}

inline Bytes text(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Hands out its chunks one read at a time, then reports the end of the stream (or, when
// `endless`, nothing more); keeps what the driver writes.
class MemoryTransport final : public kivo::decoder::ReceiverTransport {
public:
    MemoryTransport(std::deque<Bytes> chunks, kivo::decoder::TransportKind kind,
                    std::shared_ptr<Bytes> written, bool endless = false)
        : m_chunks(std::move(chunks)),
          m_kind(kind),
          m_written(std::move(written)),
          m_endless(endless) {}

    kivo::decoder::TransportKind kind() const override { return m_kind; }
    ReadResult read(std::uint8_t* buffer, std::size_t size,
                    std::optional<std::chrono::milliseconds>) override {
        if (m_chunks.empty()) {
            return {m_endless ? ReadStatus::nothing : ReadStatus::end_of_stream};
        }
        Bytes& chunk = m_chunks.front();
        const std::size_t n = std::min(size, chunk.size());
        std::copy_n(chunk.begin(), n, buffer);
        chunk.erase(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        if (chunk.empty()) {
            m_chunks.pop_front();
        }
        return {ReadStatus::data, n};
    }
    long write(const std::uint8_t* data, std::size_t size) override {
        if (m_written) {
            m_written->insert(m_written->end(), data, data + size);
        }
        return static_cast<long>(size);
    }

private:
    std::deque<Bytes> m_chunks;
    kivo::decoder::TransportKind m_kind;
    std::shared_ptr<Bytes> m_written;
    bool m_endless;
};

struct Frame {
    std::string hex;  // the frame bytes that the message holds
    kivo::libdecode::ModeSMessage message;
};

inline std::string hex_of(const std::uint8_t* bytes, std::size_t size) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        out += kDigits[bytes[i] >> 4];
        out += kDigits[bytes[i] & 15];
    }
    return out;
}

// Every frame the driver delivers until the transport runs dry (or `limit` calls).
inline std::vector<Frame> read_all(kivo::decoder::BeastBase& driver, int limit = 100000) {
    std::vector<Frame> frames;
    for (int i = 0; i < limit; ++i) {
        kivo::libdecode::ModeSMessage message{};
        const int rc = driver.get_message(message);
        if (rc < 0) {
            break;
        }
        if (rc == 0) {
            frames.push_back({hex_of(message.frame, message.length()), message});
        }
    }
    return frames;
}

// The frames of a listing of "HEX SECONDS" lines, in order.
inline std::vector<std::string> listed_frames(const std::string& path) {
    std::ifstream listing(path);
    std::vector<std::string> frames;
    std::string hex;
    double seconds = 0;
    while (listing >> hex >> seconds) {
        frames.push_back(hex);
    }
    return frames;
}

}  // namespace receiver_test
