// Selects the frames for the tarsk feed and packs them into datagrams for the endpoint.

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <thread>
#include <vector>

#include <libcommon/clock.h>
#include <sbs1tcp/raw_format/raw_writer.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "tarsk/batch_delay_calculator.h"
#include "tarsk/selective_adsb.h"
#include "tarsk/tarsk_endpoint_interface.h"
#include "tarsk/tarsk_frame_sink.h"

namespace kivo::tarsk {

class TarskConfiguration;

// Makes the controller's endpoint; the endpoint reports the service's wishes through `updates`,
// which outlives it.
using TarskEndpointFactory =
    std::function<std::shared_ptr<ITarskEndpoint>(ITarskControllerUpdates& updates)>;

// The clock of the batch delay, the skip list's ages and the gathering of frames. Never null;
// it must outlive the controller.
struct TarskControllerDependencies {
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
};

struct TarskControllerOptions {
    // How long after initialize frames start to count.
    std::chrono::steady_clock::duration initialization_delay = std::chrono::seconds(60);
};

// Chooses the decoded frames that go out on the tarsk feed: GPS-validated frames of the
// selected downlink formats, minus the addresses the service asked to skip, once the start
// delay has passed and while the configuration is enabled. Packs them into raw frame chunks and
// hands each chunk, led by the legacy radar id, to the endpoint as one datagram, on the adaptive
// batch delay or at once when a chunk is full. Its steps run on its own thread; the public calls
// post to it, except the mask and whether frames are taken at all, which are atomics.
class TarskController final : public ITarskFrameSink, public ITarskControllerUpdates {
public:
    static constexpr std::uint32_t kDefaultDfMask = 0x00320000;  // DF 17, 20 and 21

    using Dependencies = TarskControllerDependencies;
    using Options = TarskControllerOptions;

    TarskController(std::shared_ptr<TarskConfiguration> configuration,
                    const TarskEndpointFactory& make_endpoint, Dependencies dependencies = {},
                    Options options = {});
    ~TarskController();
    TarskController(const TarskController&) = delete;
    TarskController& operator=(const TarskController&) = delete;

    // Arms the start delay, follows the configuration's refreshes and starts the thread. Once.
    void initialize();
    // Ends the configuration's refreshes, the thread and the endpoint, in that order, so no
    // refresh or endpoint call reaches a controller that is going away. Safe twice and without
    // initialize.
    void terminate();

    bool is_taking_frames() const override;
    // Whether the start delay has ended, enabled or not.
    bool has_started() const { return m_started.load(); }
    bool is_df_selected(unsigned int df) const override;
    void process(std::span<const kivo::libdecode::ModeSMessage> messages) override;
    void process(const kivo::libdecode::ModeSMessage& message) { process({&message, 1}); }
    void update_selective_adsb_list(std::vector<unsigned int> addresses) override;
    void update_selected_df_mask(unsigned int mask) override;
    // Run by the configuration after every refresh.
    void config_reloaded();

    std::uint32_t selected_df_mask() const { return m_df_mask.load(); }

private:
    using TarskRawWriter = kivo::decoder::raw_writer::TarskRawWriter;
    static constexpr auto kNoBatch = std::chrono::steady_clock::time_point::min();

    void on_initialize(const boost::system::error_code& error);
    void take_inbox();
    void on_process(const kivo::libdecode::ModeSMessage& message,
                    std::chrono::steady_clock::time_point arrival);
    void periodic_send();
    void on_periodic_send(const boost::system::error_code& error);
    void send_mode_s_batch(bool chunk_in_buffer);
    void on_config_reloaded();
    void start_fresh_batch();

    const std::shared_ptr<TarskConfiguration> m_configuration;
    const kivo::libcommon::Clock& m_clock;
    const Options m_options;
    SelectiveADSB m_skip_list{m_clock};
    BatchDelayCalculator m_batch_delay{m_clock};
    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::steady_timer m_initialization_timer;
    boost::asio::steady_timer m_send_timer;
    std::stringstream m_datagram_buffer;
    std::unique_ptr<TarskRawWriter> m_writer;
    std::chrono::steady_clock::time_point m_batch_start = kNoBatch;
    std::uint32_t m_legacy_radar_id = 0;
    bool m_ready = false;
    std::atomic<std::uint32_t> m_df_mask{kDefaultDfMask};
    std::atomic<bool> m_initialized{false};
    // m_ready as the processing thread reads it.
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_terminated{false};
    std::shared_ptr<ITarskEndpoint> m_endpoint;
    // Frames handed over and not yet taken by the thread. They go out in batches a batch
    // delay apart anyway, so the thread takes them at its send timer, at the end of the start
    // delay, at a configuration reload or when kInboxWake of them wait, instead of being woken
    // for every frame; each is judged by the skip list and settings of the moment it is taken.
    static constexpr std::size_t kInboxWake = 64;
    std::mutex m_inbox_mutex;
    std::vector<kivo::libdecode::ModeSMessage> m_inbox;
    std::chrono::steady_clock::time_point m_inbox_since{};  // arrival of the inbox's first
    std::vector<kivo::libdecode::ModeSMessage> m_taken;
    std::jthread m_worker;
};

}  // namespace kivo::tarsk
