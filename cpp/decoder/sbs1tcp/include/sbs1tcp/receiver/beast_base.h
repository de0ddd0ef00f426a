// Driver for receivers speaking Beast binary or AVR text over serial, TCP, files or a child.

#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <libcommon/clock.h>
#include <sbs1tcp/daemon/throttled_count.h>
#include <sbs1tcp/receiver/mlat_poisoner.h>
#include <sbs1tcp/receiver/radarcape_records.h>
#include <sbs1tcp/receiver/receiver_driver_interface.h>
#include <sbs1tcp/receiver/receiver_timestamp.h>
#include <sbs1tcp/receiver/receiver_transport.h>

namespace kivo::libcommon {
class StopSignal;
}

namespace kivo::decoder {

namespace receiver {
class FrameParser;
}

// The driver of receivers that speak Beast binary (Beast, Radarcape, the dedicated hardware) or
// AVR text (a decoder program run as a child or reached over TCP, AVR and microADSB receivers
// on serial ports).
class BeastBase : public ReceiverDriverInterface {
public:
    enum class InputFormat {
        beast,
        avr_configurable,  // AVR text from a receiver that the configuration letters can switch
        avr_plain,         // AVR text, read as it comes
    };

    // The raw server's feed: every completed Mode A/C and Mode-S frame, as received.
    using RawCallback = std::function<void(const void* data, unsigned length)>;
    using StatusCallback =
        std::function<void(std::int64_t seconds_of_day, const radarcape_status_info_t& status)>;
    using GpsCallback = std::function<void(const beast_gps_info_t& gps)>;

    struct Dependencies {
        // The stop request that every wait of the driver watches; none when null.
        const kivo::libcommon::StopSignal* stop = nullptr;
        std::function<std::chrono::system_clock::time_point()> system_now = [] {
            return std::chrono::system_clock::now();
        };
        // The clock of the receiver status and the wrong-length reports. Never null; it must
        // outlive the driver.
        const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
    };
    struct Options {
        ChildStopTiming child_stop{};
    };

    // `init_string` is sent to the receiver as it stands after the configuration letters.
    explicit BeastBase(const char* init_string);
    BeastBase(const char* init_string, Dependencies dependencies);
    BeastBase(const char* init_string, Dependencies dependencies, Options options);
    ~BeastBase() override;
    BeastBase(const BeastBase&) = delete;
    BeastBase& operator=(const BeastBase&) = delete;

    // The receiver's configuration letters: 'C' Beast binary, 'c' AVR text, 'g' / 'G' 12 MHz
    // counter on / off; every letter is also sent to the receiver.
    void setConfigString(const char* letters);
    void set_raw_callback(RawCallback raw, RawCallback block = {});
    // Whether reads wait for input at most the given time before get_message gives up.
    void useselect(bool on, long seconds, long microseconds);
    void toggle_poison(bool on);
    void set_force_local_time(bool on) { m_force_local_time = on; }
    void set_parity_check(bool on) { m_parity_check = on; }
    void set_status_callback(StatusCallback callback) { m_status_callback = std::move(callback); }
    void set_gps_callback(GpsCallback callback) { m_gps_callback = std::move(callback); }

    // 0 connected, -1 failed.
    int connect(const char* connection);
    // Reads an already open transport in the given format, as connect does with the ones it
    // opens.
    int connect(std::unique_ptr<ReceiverTransport> transport, InputFormat format);

    int get_message(kivo::libdecode::ModeSMessage& message) override;
    int configure() override;
    int disconnect() override;
    bool is_connected() const override { return m_connected; }
    std::uint64_t get_number_of_resyncs() const override;
    bool set_before_wait(std::function<void()> hook) override;
    // Mode-S frames dropped because their length does not fit their downlink format.
    std::uint64_t get_number_of_wrong_length_frames() const { return m_wrong_length_frames; }

    InputFormat input_format() const { return m_format; }
    TransportKind transport_kind() const { return m_transport_kind; }
    const radarcape_status_info_t& status_info() const { return m_status; }

private:
    static constexpr std::size_t kReadSize = 2048;

    int read();
    long send(const std::uint8_t* data, std::size_t size);
    int complete_frame(kivo::libdecode::ModeSMessage& message);
    int complete_mode_s(kivo::libdecode::ModeSMessage& message);
    void stamp(kivo::libdecode::ModeSMessage& message);
    void count_wrong_length();
    void deliver_raw();

    Dependencies m_dependencies;
    Options m_options;
    std::string m_init_string;
    std::string m_config_letters;
    InputFormat m_format = InputFormat::beast;
    std::unique_ptr<ReceiverTransport> m_transport;
    TransportKind m_transport_kind = TransportKind::none;
    bool m_connected = false;
    bool m_select = true;
    std::chrono::milliseconds m_select_wait{1000};
    bool m_force_local_time = false;
    bool m_parity_check = true;
    bool m_counter_12mhz = false;

    // Input not yet parsed. It is read into only once it is empty, so a plain buffer serves.
    std::array<std::uint8_t, kReadSize> m_read_buffer{};
    std::size_t m_read_at = 0;
    std::size_t m_read_end = 0;
    std::unique_ptr<receiver::FrameParser> m_parser;
    Counter12MHz m_counter;
    radarcape_status_info_t m_status;

    RawCallback m_raw_callback;
    RawCallback m_block_callback;
    std::function<void()> m_before_wait;
    StatusCallback m_status_callback;
    GpsCallback m_gps_callback;
    std::unique_ptr<MlatPoisoner> m_poisoner;

    std::uint64_t m_wrong_length_frames = 0;
    // Logged at most once a minute; the total above is never reset.
    ThrottledCount m_wrong_length_log{std::chrono::minutes{1}};
};

}  // namespace kivo::decoder
