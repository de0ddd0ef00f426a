// The Beast/AVR driver's frame loop and what it does with each completed frame: time-stamp and
// check Mode-S frames, keep the Radarcape's status and GPS records, and feed the raw server.
// Kept in one file so that the compiler can inline the per-frame path.
#include <cstdio>

#include <sbs1tcp/receiver/beast_base.h>
#include <sbs1tcp/receiver/frame_sanitizer.h>

#include "receiver/frame_parser.h"

namespace kivo::decoder {

namespace {

// Steps of one get_message call without a complete frame before it returns: at least a few
// frames' worth of bytes in either format.
constexpr unsigned kBeastSteps = 128;
constexpr unsigned kAvrSteps = 1024;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr char kHexDigits[] = "0123456789ABCDEF";

std::int64_t seconds_since_epoch(std::chrono::system_clock::time_point now) {
    return std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
}

char* put_hex(char* out, const std::uint8_t* bytes, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        *out++ = kHexDigits[bytes[i] >> 4];
        *out++ = kHexDigits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace

void BeastBase::stamp(kivo::libdecode::ModeSMessage& message) {
    const std::uint8_t* body = m_parser->body();
    ReceiverTime time;
    if (m_parser->counter_12mhz()) {
        const std::uint64_t counter = read_counter48(body);
        if (m_counter.needs_anchor(counter)) {
            m_counter.anchor(counter, seconds_since_epoch(m_dependencies.system_now()));
        }
        const bool child = transport_kind() == TransportKind::child_process;
        time = m_counter.convert(counter, child ? timestamp_kind::kBeastCounterFromChild
                                                : timestamp_kind::kBeastCounter);
    } else if (const auto gps = m_parser->local_time()
                                    ? std::nullopt
                                    : gps_receiver_time(body, m_status.flags_bit7 != 0)) {
        time = *gps;
    } else {
        time = local_receiver_time(m_dependencies.system_now());
    }
    message.seconds_of_day = time.seconds_of_day;
    message.nanoseconds = time.nanoseconds;
    message.timestamp_kind = time.kind;
}

int BeastBase::complete_mode_s(kivo::libdecode::ModeSMessage& message) {
    stamp(message);
    message.signal_level = m_parser->body()[receiver::FrameParser::kFrameStart - 1];

    const unsigned length = m_parser->frame_length();
    const std::uint8_t* frame = m_parser->frame();
    const unsigned needed = length > 0 ? ModeSFrameSanitizer::frame_length(frame[0] >> 3) : 0;
    if (length == 0 || (needed != 0 && needed != length)) {
        count_wrong_length();
        return 1;
    }
    const ModeSFrameSanitizer sanitizer(m_parity_check ? 1 : 0);
    return sanitizer.sanitize(frame, length, message) ? 0 : 1;
}

int BeastBase::get_message(kivo::libdecode::ModeSMessage& message) {
    const bool beast = m_format == InputFormat::beast;
    const unsigned steps = beast ? kBeastSteps : kAvrSteps;
    // A step is a read or a byte taken.
    for (unsigned step = 0; step < steps;) {
        if (m_read_at == m_read_end) {
            const int got = read();
            if (got < 0) {
                return -1;
            }
            if (got == 0) {
                // Back to the caller after one empty wait, so its stop flag and no-data
                // time-out are looked at on time.
                return 1;
            }
            ++step;
            continue;
        }
        std::uint8_t* at = m_read_buffer.data() + m_read_at;
        bool complete = false;
        if (beast && m_parser->take_in_place(at, m_read_buffer.data() + m_read_end,
                                             m_force_local_time, m_counter_12mhz)) {
            // A whole frame in the buffer is as many steps as its bytes, and never too many.
            m_read_at = static_cast<std::size_t>(at - m_read_buffer.data());
            return complete_frame(message);
        }
        if (beast) {
            std::uint8_t* end = at + std::min<std::size_t>(m_read_end - m_read_at, steps - step);
            const std::uint8_t* start = at;
            complete = m_parser->parse_beast(at, end, m_force_local_time, m_counter_12mhz);
            step += static_cast<unsigned>(at - start);
        } else {
            complete = m_parser->feed_avr(*at++, m_force_local_time);
            ++step;
        }
        m_read_at = static_cast<std::size_t>(at - m_read_buffer.data());
        if (complete) {
            return complete_frame(message);
        }
    }
    return 1;
}

int BeastBase::complete_frame(kivo::libdecode::ModeSMessage& message) {
    const std::uint8_t* body = m_parser->body();
    switch (m_parser->type()) {
        case '2':
        case '3': {
            const int result = complete_mode_s(message);
            deliver_raw();
            return result;
        }
        case '1':
            deliver_raw();
            return 1;
        case '4':
            m_status.update(body, m_dependencies.clock->steady_now());
            if (m_status_callback) {
                const std::int64_t total = gps_stamp_nanoseconds(body, m_status.flags_bit7 != 0);
                m_status_callback(total / kNanosecondsPerSecond, m_status);
            }
            return 1;
        case '5':
            if (m_gps_callback) {
                m_gps_callback(beast_gps_info_t::from_body(body, m_parser->body_length()));
            }
            return 1;
        default:
            return 1;
    }
}

void BeastBase::count_wrong_length() {
    ++m_wrong_length_frames;
    if (const auto dropped = m_wrong_length_log.add(m_dependencies.clock->steady_now())) {
        std::printf(
            "[reader][w]Dropped %llu frames whose length does not fit their downlink format\n",
            static_cast<unsigned long long>(dropped));
    }
}

void BeastBase::deliver_raw() {
    if (!m_raw_callback) {
        return;
    }
    if (!m_parser->from_avr()) {
        const auto raw = m_parser->raw();
        if (m_poisoner) {
            m_poisoner->poison_raw_stream(raw.data(), raw.size());
        }
        m_raw_callback(raw.data(), static_cast<unsigned>(raw.size()));
        return;
    }
    // Text input goes out as an AVR line: decoded bytes without their framing could not be
    // split again by a raw client.
    char line[1 + 2 * 6 + 2 * 14 + 2];
    char* out = line;
    if (m_parser->local_time()) {
        *out++ = '*';
    } else {
        *out++ = '@';
        out = put_hex(out, m_parser->body(), 6);
    }
    const unsigned length = std::min(m_parser->frame_length(), 14u);
    out = put_hex(out, m_parser->frame(), length);
    *out++ = ';';
    *out++ = '\n';
    m_raw_callback(line, static_cast<unsigned>(out - line));
}

}  // namespace kivo::decoder
