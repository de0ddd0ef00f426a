// Recording outputs and frames built with their parity, for the processing thread tests.

#pragma once

// The processing thread's steps with outputs that note every call in one list, so the order of
// the fan-out shows.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <libcommon/impl/monitor_impl.h>
#include <libdecode/bds_guesser.h>
#include <libdecode/crc.h>
#include <sbs1tcp/feed/legacy_feed_output.h>
#include <sbs1tcp/feed/tarsk_frame_output.h>
#include <sbs1tcp/output/local_output.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/processing/frame_processor.h>
#include <sbs1tcp/processing/processing_thread.h>
#include <sbs1tcp/settings/receiver_globals.h>

#include "support/clock_test_fakes.h"

namespace processing_test {

using kivo::libdecode::ModeSMessage;
using kivo::libdecode::sAircraft;

inline constexpr std::int32_t kStart = 1700000000;

class FakeTarsk final : public kivo::tarsk::ITarskFrameSink {
public:
    FakeTarsk(std::vector<std::string>& calls, std::uint32_t mask) : m_calls(calls), m_mask(mask) {}
    bool is_taking_frames() const override { return taking; }
    bool is_df_selected(unsigned df) const override { return (m_mask >> df & 1) != 0; }
    void process(std::span<const ModeSMessage> messages) override {
        ++hand_offs;
        for (const ModeSMessage& message : messages) {
            m_calls.push_back("tarsk:" + std::to_string(message.get_df()));
            addresses.push_back(message.get_addr());
        }
    }

    bool taking = true;
    int hand_offs = 0;
    std::vector<std::uint32_t> addresses;

private:
    std::vector<std::string>& m_calls;
    std::uint32_t m_mask;
};

// A frame with its parity: DF11 carries the address in the clear, DF4/DF5/DF20 overlay it on
// the parity, DF17 carries it in the clear with `me` as its 7 ME bytes.
inline ModeSMessage short_frame(unsigned df, std::uint32_t address, std::uint32_t field13 = 0,
                                std::uint32_t seconds = kStart) {
    std::uint8_t bytes[7] = {};
    if (df == 11) {
        bytes[0] = static_cast<std::uint8_t>(11 << 3 | 5);
        bytes[1] = static_cast<std::uint8_t>(address >> 16);
        bytes[2] = static_cast<std::uint8_t>(address >> 8);
        bytes[3] = static_cast<std::uint8_t>(address);
    } else {
        const std::uint32_t head = df << 27 | field13;
        for (int i = 0; i < 4; ++i) {
            bytes[i] = static_cast<std::uint8_t>(head >> (24 - 8 * i));
        }
    }
    std::uint32_t parity = kivo::libdecode::mode_s_parity(bytes, 4);
    if (df != 11) {
        parity ^= address;
    }
    bytes[4] = static_cast<std::uint8_t>(parity >> 16);
    bytes[5] = static_cast<std::uint8_t>(parity >> 8);
    bytes[6] = static_cast<std::uint8_t>(parity);
    ModeSMessage message{};
    // The address as the receiver input recovers it from the parity.
    message.set_frame(bytes, 7, address);
    message.receive_time = {seconds, 0};
    return message;
}

// A DF17 extended squitter of the address with the 56 ME bits `me`, with its parity.
inline ModeSMessage extended_squitter(std::uint32_t address, std::uint64_t me,
                                      std::uint32_t seconds = kStart) {
    std::uint8_t bytes[14] = {
        static_cast<std::uint8_t>(17 << 3 | 5), static_cast<std::uint8_t>(address >> 16),
        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
    for (int i = 0; i < 7; ++i) {
        bytes[4 + i] = static_cast<std::uint8_t>(me >> (48 - 8 * i));
    }
    const std::uint32_t parity = kivo::libdecode::mode_s_parity(bytes, 11);
    bytes[11] = static_cast<std::uint8_t>(parity >> 16);
    bytes[12] = static_cast<std::uint8_t>(parity >> 8);
    bytes[13] = static_cast<std::uint8_t>(parity);
    ModeSMessage message{};
    message.set_frame(bytes, 14, 0);
    message.receive_time = {seconds, 0};
    return message;
}

// A DF17 identification message of the callsign (letters, digits, at most 8).
inline ModeSMessage identification(std::uint32_t address, std::string_view callsign,
                                   std::uint32_t seconds = kStart) {
    constexpr std::string_view kChars =
        "#ABCDEFGHIJKLMNOPQRSTUVWXYZ##### ###############0123456789######";
    std::string text(callsign);
    text.resize(8, ' ');
    std::uint64_t me = std::uint64_t{4} << 51;  // type code 4, category 0
    for (int i = 0; i < 8; ++i) {
        me |= std::uint64_t(kChars.find(text[i])) << (42 - 6 * i);
    }
    return extended_squitter(address, me, seconds);
}

inline void clear_table() {
    const std::unique_lock lock(kivo::decoder::g_ac_map_mtx);
    kivo::decoder::ClearAircraftTableForTest();
}

inline const sAircraft* find_record(std::uint32_t address) {
    const auto it = kivo::decoder::g_ac_map.find(address);
    return it == kivo::decoder::g_ac_map.end() ? nullptr : &it->second;
}

// What the recording outputs note and call; an empty hook is skipped, an empty local hook
// leaves the line to the real output.
struct OutputHooks {
    bool feed_ready = true;
    int feed_hand_offs = 0;
    std::vector<std::uint32_t> feed_addresses;
    std::vector<std::uint32_t> mlat_addresses;
    kivo::decoder::FeedFlags flags{false, true, false, false};
    std::mutex mutex;  // over calls, for the thread tests
    std::vector<std::string> calls;
    // MLAT takes frames only while ready (empty: always).
    std::function<bool()> mlat_ready;
    std::function<void(const sAircraft&, const ModeSMessage&, std::int64_t)> mlat_push;
    // Each change MLAT takes, whole.
    std::function<void(const kivo::decoder::FrameChange&)> mlat_change;
    std::function<void()> mlat_end_pass;
    std::function<void(sAircraft&, unsigned char kind)> basestation;
    std::function<void(const sAircraft&, const ModeSMessage&, std::string_view date)> decoded_text;

    void note(std::string call) {
        const std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

// MLAT's place among the outputs.
class RecordingMlat final : public kivo::decoder::FrameOutput {
public:
    explicit RecordingMlat(OutputHooks& hooks) : m_hooks(hooks) {}
    void take(const kivo::decoder::FrameChange& change) override {
        if (m_hooks.mlat_ready && !m_hooks.mlat_ready()) {
            return;
        }
        if (m_hooks.mlat_push) {
            m_hooks.mlat_push(change.aircraft, change.frame, change.loop_time);
        }
        if (m_hooks.mlat_change) {
            m_hooks.mlat_change(change);
        }
    }
    void end_pass() override {
        if (m_hooks.mlat_end_pass) {
            m_hooks.mlat_end_pass();
        }
    }

private:
    OutputHooks& m_hooks;
};

// The legacy feed's gathering, with a sender that notes each pass's payloads.
class RecordingFeed final : public kivo::decoder::LegacyFeedOutput {
public:
    RecordingFeed(OutputHooks& hooks, const kivo::decoder::DaemonClock& clock)
        : LegacyFeedOutput(clock, kivo::decoder::FrameProcessor::kPassMessages), m_hooks(hooks) {}

private:
    bool sender_ready() const override { return m_hooks.feed_ready; }
    kivo::decoder::FeedFlags feed_flags() const override { return m_hooks.flags; }
    void push_pb_payloads(std::span<kivo::decoder::FeedPayload> payloads) override {
        ++m_hooks.feed_hand_offs;
        for (const auto& payload : payloads) {
            m_hooks.note("feed");
            m_hooks.feed_addresses.push_back(payload.ac().icao24address());
        }
    }

    OutputHooks& m_hooks;
};

// The local output's choice of lines, each line noted unless the real output is wanted.
class RecordingLocal final : public kivo::decoder::LocalOutput {
public:
    explicit RecordingLocal(OutputHooks& hooks)
        : LocalOutput(kivo::decoder::g_basestation_server_params), m_hooks(hooks) {}
    void acc_send_30003(sAircraft& aircraft, unsigned char kind) override {
        if (m_hooks.basestation) {
            m_hooks.basestation(aircraft, kind);
        } else {
            LocalOutput::acc_send_30003(aircraft, kind);
        }
    }
    void acc_send(const sAircraft& aircraft, const ModeSMessage& frame,
                  std::string_view date) override {
        if (m_hooks.decoded_text) {
            m_hooks.decoded_text(aircraft, frame, date);
        } else {
            LocalOutput::acc_send(aircraft, frame, date);
        }
    }

private:
    OutputHooks& m_hooks;
};

// Dependencies over decoders, counters, clocks, a status store and recording outputs of the
// test's own; wired() hands them over with the outputs as chosen.
struct Harness : OutputHooks {
    kivo::libdecode::cModeS decoder{kivo::libdecode::BDSGuesserFactory{}.create_bds_guesser()};
    kivo::libdecode::UATDecoder uat;
    kivo::decoder::DecoderSettingsMailbox mailbox;
    kivo::decoder::DfCounters stats{};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    std::chrono::steady_clock::time_point steady =
        std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::int64_t program = kStart;
    bool generate_json = false;
    // MLAT is among the outputs.
    bool start_mlat = true;
    std::vector<std::string> lists;
    TestClock clock;  // steady time from `steady`, program time from `program`
    RecordingMlat mlat{*this};
    RecordingFeed feed{*this, clock};
    RecordingLocal local{*this};
    std::optional<kivo::decoder::TarskFrameOutput> tarsk_output;
    kivo::decoder::ProcessingDependencies dependencies;
    kivo::decoder::ProcessingOptions options;

    Harness() {
        clock.steady_source = [this] { return steady; };
        clock.program_source = [this](timeval& now) {
            now = {static_cast<time_t>(program), 0};
            return true;
        };
        dependencies.clock = &clock;
        dependencies.mode_s = &decoder;
        dependencies.uat = &uat;
        dependencies.settings = &mailbox;
        dependencies.rx_stats = &stats;
        dependencies.monitor = &monitor;
        dependencies.table = &kivo::decoder::g_ac_map;
        dependencies.table_lock = &kivo::decoder::g_ac_map_mtx;
        dependencies.flight_list_file = kivo::decoder::g_json_fp;
        local.set_output_type(kivo::decoder::kOutputBaseStation);
        options.min_msg_limit = 2;
        options.last_position_map = false;
        dependencies.generate_json = [this] { return generate_json; };
        mlat_push = [this](const sAircraft&, const ModeSMessage& m, std::int64_t) {
            mlat_addresses.push_back(m.get_addr());
            note("mlat:" + std::to_string(m.get_df()));
        };
        basestation = [this](sAircraft&, unsigned char kind) {
            note("bs:" + std::to_string(kind));
        };
        decoded_text = [this](const sAircraft&, const ModeSMessage&, std::string_view date) {
            note("text:" + std::string(date));
        };
        dependencies.push_flights_js = [this](std::string&& text) {
            const std::lock_guard lock(mutex);
            lists.push_back(std::move(text));
        };
    }

    // The dependencies with the outputs: the tarsk feed's over `tarsk` when given, MLAT's
    // while start_mlat, the legacy feed's and the local output.
    const kivo::decoder::ProcessingDependencies& wired(
        kivo::tarsk::ITarskFrameSink* tarsk = nullptr) {
        tarsk_output.reset();
        if (tarsk != nullptr) {
            tarsk_output.emplace(*tarsk, kivo::decoder::FrameProcessor::kPassMessages);
        }
        dependencies.outputs = {tarsk_output ? &*tarsk_output : nullptr,
                                start_mlat ? &mlat : nullptr, &feed, &local};
        return dependencies;
    }

    std::vector<std::string> take_calls() {
        const std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    }
};

}  // namespace processing_test
