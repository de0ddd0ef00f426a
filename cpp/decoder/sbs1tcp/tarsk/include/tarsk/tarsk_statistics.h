// Counts the bytes the feed sends and reports them to the service about hourly.

#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace kivo::tarsk {

class TarskConfiguration;

// The clock the statistics read the report period on. Never null; it must outlive them.
struct TarskStatisticsDependencies {
    const kivo::libcommon::Clock* clock = &kivo::libcommon::steady_clock();
};

// The statistics' intervals; tests shorten them.
struct TarskStatisticsOptions {
    std::chrono::steady_clock::duration report_period = std::chrono::seconds(3600);
    std::chrono::steady_clock::duration pause_after_failure = std::chrono::seconds(5);
};

// Counts the bytes the feed hands to its data stream and reports them, with the receiver's
// radar id, to the service's feed host about once an hour. Reports go out on its own thread;
// the counting caller never waits for the network.
class TarskStatistics {
public:
    using Dependencies = TarskStatisticsDependencies;
    using Options = TarskStatisticsOptions;
    static constexpr int kTriesPerReport = 3;

    // The requests go to the configuration's feed service; `stop` (which outlives this object)
    // ends a request or pause under way. Starts the worker thread.
    TarskStatistics(std::shared_ptr<TarskConfiguration> configuration,
                    const kivo::libcommon::StopSignal& stop, Dependencies dependencies = {},
                    Options options = {});
    // A report not yet started is dropped; one under way ends at once.
    ~TarskStatistics();
    TarskStatistics(const TarskStatistics&) = delete;
    TarskStatistics& operator=(const TarskStatistics&) = delete;

    // The size of one datagram sent; starts a report once one is due. One thread only.
    void update_stats(unsigned int bytes);

private:
    void send_stats_to_server(std::uint64_t bytes);
    void report(std::uint64_t bytes);
    // False when the stop ended the pause.
    bool pause();

    const std::shared_ptr<TarskConfiguration> m_configuration;
    const kivo::libcommon::Clock& m_clock;
    const Options m_options;
    std::uint64_t m_bytes_sent = 0;
    std::chrono::steady_clock::time_point m_last_report;

    kivo::libcommon::StopSignal
        m_stopping;      // follows the caller's stop; the destructor requests it
    std::mutex m_mutex;  // the pause's
    std::condition_variable m_wake;

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    std::jthread m_worker;
};

}  // namespace kivo::tarsk
