// What the UAT reader makes of the demodulator's text lines and datagrams.
#include <sys/time.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>
#include <libcommon/util_text.h>
#include <sbs1tcp/uat/uat_reader.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

namespace {

using kivo::libdecode::UATMessage;

// A line of a direction character and 36 digits, the shortest message, carries no trailer and
// is left alone; only longer lines are read.
constexpr std::size_t kShortestLineRead = 38;

bool is_payload_length(std::size_t bytes) {
    return bytes == UATMessage::kBasicPayloadBytes || bytes == UATMessage::kLongPayloadBytes;
}

}  // namespace

std::optional<udp_frame_t> udp_frame_t::parse(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < kHeaderBytes || datagram.size() > kMaxBytes) {
        return std::nullopt;
    }
    udp_frame_t frame;
    frame.direction = datagram[0];
    frame.payload_length = static_cast<std::uint16_t>(datagram[2] | datagram[3] << 8);
    if (datagram.size() != kHeaderBytes + frame.payload_length) {
        return std::nullopt;
    }
    frame.payload = datagram.subspan(kHeaderBytes);
    return frame;
}

std::size_t UATReader::process_ascii_buffer(std::string& buffer) {
    const std::string_view text(buffer);
    std::size_t start = 0;
    std::size_t pushed = 0;
    for (std::size_t end = text.find('\n'); end != std::string_view::npos;
         end = text.find('\n', start)) {
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (m_discarding_line) {
            // The tail of a line already reported as too long.
            m_discarding_line = false;
        } else if (!line.empty() && process_one_ascii_line(line)) {
            ++pushed;
        }
    }
    if (m_discarding_line) {
        start = text.size();
    } else if (text.size() - start > kMaxLineLength) {
        // A peer that never ends its line (a wrong port, a binary stream) must not grow memory.
        report_parse_error(text.substr(start, kMaxLineLength));
        m_discarding_line = true;
        start = text.size();
    }
    buffer.erase(0, start);
    return pushed;
}

bool UATReader::process_one_ascii_line(std::string_view line) {
    if (line.size() < kShortestLineRead || line.front() != '-') {
        return false;
    }
    const std::string_view message_text = line.substr(0, line.find(';'));
    try {
        // A well-formed line (odd length, beyond 36 characters) of a payload length that the
        // decoder does not take is dropped quietly once its digits check out.
        if (message_text.size() > 36 && message_text.size() % 2 == 1 &&
            !is_payload_length(message_text.size() / 2)) {
            kivo::libdecode::h2a(message_text.substr(1));
            return false;
        }
        UATMessage message(message_text);
        push(message);
        return true;
    } catch (const std::runtime_error&) {
        report_parse_error(line);
        return false;
    }
}

void UATReader::process_one_raw_frame(const udp_frame_t& frame) {
    // Uplink and other frames, and payloads of no downlink length, are dropped silently.
    if (frame.direction != '-' || !is_payload_length(frame.payload.size())) {
        return;
    }
    UATMessage message(UATMessage::MessageDirection::DOWNLINK, frame.payload);
    push(message);
}

void UATReader::push(UATMessage& message) {
    timeval now{};
    m_clock.getTimeOfDay(now);
    message.receive_time = {static_cast<std::uint32_t>(now.tv_sec),
                            static_cast<std::int32_t>(now.tv_usec)};
    if (const unsigned lost = m_push(message, {m_options.timing.ring_room_wait, &m_stop});
        lost != 0) {
        print_overwrites(m_overwrites.add(this->now(), lost));
    }
}

void UATReader::report_parse_error(std::string_view line) {
    m_last_bad_line = util::strip_control_chars(line);
    print_parse_errors(m_parse_errors.add(now()));
}

void UATReader::report_pending(bool all) {
    const SteadyClock::time_point at = now();
    print_parse_errors(all ? m_parse_errors.take() : m_parse_errors.due(at));
    print_overwrites(all ? m_overwrites.take() : m_overwrites.due(at));
}

void UATReader::print_parse_errors(std::uint64_t count) const {
    if (count == 1) {
        print(fmt::format("[reading][e]UAT data parsing error {}\n", m_last_bad_line));
    } else if (count > 1) {
        print(fmt::format(
            "[reading][e]UAT data parsing error {} ({} malformed lines since the last report)\n",
            m_last_bad_line, count));
    }
}

void UATReader::print_overwrites(std::uint64_t count) const {
    if (count != 0) {
        print(fmt::format("[reader][w]{} frames lost: the message ring was full\n", count));
    }
}

}  // namespace kivo::decoder
