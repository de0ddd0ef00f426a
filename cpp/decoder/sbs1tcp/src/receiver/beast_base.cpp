// The Beast/AVR driver's connection, configuration letters and raw-client hooks.

#include <sbs1tcp/receiver/beast_base.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "receiver/connection_string.h"
#include "receiver/frame_parser.h"
#include "receiver/transports.h"

namespace kivo::decoder {

namespace {

constexpr std::size_t kMaxInitString = 127;
constexpr std::size_t kMaxConfigLetters = 31;
constexpr std::uint8_t kEscape = 0x1A;
constexpr std::chrono::milliseconds kSerialSelectWait{1000};

}  // namespace

BeastBase::BeastBase(const char* init_string) : BeastBase(init_string, Dependencies{}) {}

BeastBase::BeastBase(const char* init_string, Dependencies dependencies)
    : BeastBase(init_string, std::move(dependencies), Options{}) {}

// A null init string becomes an empty one, and a longer one is cut to 127 characters. The parser
// keeps no raw bytes until set_raw_callback asks for them.
BeastBase::BeastBase(const char* init_string, Dependencies dependencies, Options options)
    : m_dependencies(std::move(dependencies)),
      m_options(options),
      m_init_string(
          std::string(init_string != nullptr ? init_string : "").substr(0, kMaxInitString)),
      m_parser(std::make_unique<receiver::FrameParser>()) {
    m_parser->keep_raw(false);
}

BeastBase::~BeastBase() {
    disconnect();
}

// The last 'C' or 'c' wins, so "Cc" ends as avr_configurable. A later connect overwrites m_format
// with the endpoint's format, and configure then goes through the stored letters again.
void BeastBase::setConfigString(const char* letters) {
    m_config_letters = std::string(letters != nullptr ? letters : "").substr(0, kMaxConfigLetters);
    for (char c : m_config_letters) {
        if (c == 'C') {
            m_format = InputFormat::beast;
        } else if (c == 'c') {
            m_format = InputFormat::avr_configurable;
        }
    }
}

void BeastBase::set_raw_callback(RawCallback raw, RawCallback block) {
    m_raw_callback = std::move(raw);
    m_block_callback = std::move(block);
    // Only the frame callback needs the parser to keep raw bytes; the block callback is served
    // directly from the read buffer in read().
    m_parser->keep_raw(static_cast<bool>(m_raw_callback));
}

void BeastBase::useselect(bool on, long seconds, long microseconds) {
    m_select = on;
    // The wait is kept in whole milliseconds: 1 second and 500000 microseconds give 1500, while
    // 999 microseconds alone give 0.
    m_select_wait = std::chrono::milliseconds{seconds * 1000 + microseconds / 1000};
}

void BeastBase::toggle_poison(bool on) {
    // The pointer doubles as the switch: deliver_raw uses the poisoner only while it is set.
    m_poisoner = on ? std::make_unique<MlatPoisoner>() : nullptr;
}

std::uint64_t BeastBase::get_number_of_resyncs() const {
    return m_parser->resyncs();
}

int BeastBase::connect(const char* connection) {
    // The old connection is closed before the new one is tried, so a failed attempt leaves the
    // driver without a transport. The resync count starts again with each attempt, even one that
    // fails.
    disconnect();
    m_parser->clear_resyncs();
    const auto endpoint =
        receiver::parse_connection_string(connection != nullptr ? connection : "");
    const auto* stop = m_dependencies.stop;
    std::unique_ptr<ReceiverTransport> transport;
    switch (endpoint.transport) {
        case TransportKind::child_process:
            transport = receiver::start_child(endpoint.words, endpoint.directory, stop,
                                              m_options.child_stop);
            break;
        case TransportKind::file:
            transport = receiver::open_file(endpoint.target, stop);
            break;
        case TransportKind::standard_input:
            transport = receiver::open_standard_input(stop);
            break;
        case TransportKind::tcp:
            transport = receiver::connect_tcp(endpoint.target, endpoint.port, stop);
            break;
        case TransportKind::serial:
            transport = receiver::open_serial(endpoint.target, endpoint.speed, stop);
            // A serial port that opens replaces the wait set through useselect, but read() applies
            // it only while m_select is on.
            if (transport) {
                m_select_wait = kSerialSelectWait;
            }
            break;
        case TransportKind::none:
            break;
    }
    if (!transport) {
        return -1;
    }
    return connect(std::move(transport), endpoint.format);
}

// Takes ownership of an open transport. A null one returns -1 and leaves the current connection as
// it was; otherwise the assignment destroys a transport still held.
int BeastBase::connect(std::unique_ptr<ReceiverTransport> transport, InputFormat format) {
    if (!transport) {
        return -1;
    }
    m_transport = std::move(transport);
    m_transport_kind = m_transport->kind();
    m_format = format;
    m_connected = true;
    // Partial frames and unread bytes of an earlier connection must not mix with the new stream.
    // Equal read positions make get_message read first.
    m_parser->reset();
    m_read_at = m_read_end = 0;
    return 0;
}

long BeastBase::send(const std::uint8_t* data, std::size_t size) {
    const long sent = m_transport ? m_transport->write(data, size) : -1;
    // Only a write result of 0 marks the connection as lost; a negative result is passed on with
    // m_connected unchanged.
    if (sent == 0) {
        m_connected = false;
    }
    return sent;
}

// Call this after connect, which sets the format tested here. Plain AVR input skips the letters
// but still gets the counter reset and the init string.
int BeastBase::configure() {
    if (!m_transport) {
        return -1;
    }
    if (m_format == InputFormat::beast || m_format == InputFormat::avr_configurable) {
        const std::uint8_t reset_options[] = {kEscape, '1', 'j'};
        send(reset_options, sizeof reset_options);  // a receiver that ignores it still works
        const TransportKind kind = m_transport_kind;
        for (char letter : m_config_letters) {
            // These four letters also change how this side reads the stream. Other letters have no
            // local effect and are just passed on to the receiver.
            switch (letter) {
                case 'c':
                    m_format = InputFormat::avr_configurable;
                    break;
                case 'C':
                    m_format = InputFormat::beast;
                    break;
                case 'g':
                    m_counter_12mhz = true;
                    break;
                case 'G':
                    m_counter_12mhz = false;
                    break;
                default:
                    break;
            }
            // There is no receiver to tell behind a file or standard input, so only the local
            // effect of the letter above applies.
            if (kind == TransportKind::file || kind == TransportKind::standard_input) {
                continue;
            }
            const std::uint8_t option[] = {kEscape, '1', static_cast<std::uint8_t>(letter)};
            // A letter that cannot be sent ends the call at once, before the parser and counter
            // resets and the init string below.
            if (send(option, sizeof option) <= 0) {
                std::printf("errno: %d\n", errno);
                return -1;
            }
        }
        // The letters may have changed the format, so bytes parsed under the former one are
        // dropped.
        m_parser->reset();
    }
    m_counter.reset();
    if (!m_init_string.empty()) {
        send(reinterpret_cast<const std::uint8_t*>(m_init_string.data()), m_init_string.size());
    }
    return 0;
}

// The -1 only says that there was nothing to close; connect and the destructor ignore it.
int BeastBase::disconnect() {
    if (!m_transport) {
        return -1;
    }
    // A child decoder program is stopped here, as the transport closes.
    m_transport.reset();
    m_transport_kind = TransportKind::none;
    m_connected = false;
    m_parser->reset();
    m_read_at = m_read_end = 0;
    return 0;
}

bool BeastBase::set_before_wait(std::function<void()> hook) {
    m_before_wait = std::move(hook);
    return true;
}

// Returns the number of bytes, 0 when nothing came, or -1 at the end or on failure. It refills the
// buffer from its start, so get_message calls it only once all earlier bytes are taken.
int BeastBase::read() {
    if (!m_transport) {
        return -1;
    }
    const TransportKind kind = m_transport_kind;
    // The wait stays empty for files and standard input, and for other transports while m_select
    // is off.
    std::optional<std::chrono::milliseconds> wait;
    if (m_select && kind != TransportKind::file && kind != TransportKind::standard_input) {
        wait = m_select_wait;
    }
    if (m_before_wait) {
        m_before_wait();
    }
    const auto result = m_transport->read(m_read_buffer.data(), m_read_buffer.size(), wait);
    switch (result.status) {
        case ReceiverTransport::ReadStatus::nothing:
            return 0;
        // Both this case and a failure return -1, but only the end of the stream clears
        // m_connected.
        case ReceiverTransport::ReadStatus::end_of_stream:
            m_connected = false;
            return -1;
        case ReceiverTransport::ReadStatus::failed:
            return -1;
        case ReceiverTransport::ReadStatus::data:
            break;
    }
    const auto count = static_cast<unsigned>(result.count);
    // The block callback gets the bytes as they arrived, before the parser takes any of them.
    if (m_block_callback) {
        m_block_callback(m_read_buffer.data(), count);
    }
    m_read_at = 0;
    m_read_end = count;
    return static_cast<int>(count);
}

}  // namespace kivo::decoder
