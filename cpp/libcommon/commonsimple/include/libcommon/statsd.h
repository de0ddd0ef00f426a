#pragma once

// The StatsD metrics client.

#include <chrono>
#include <cstdint>
#include <string_view>

#include <libcommon/impl/statsd_impl.h>

// StatsD client: counters, timings and gauges as "prefix.name:value|type" lines with DogStatsD
// tags, batched into UDP datagrams.
class StatsD : private libcommon_impl::StatsDImpl {
public:
    using Settings = libcommon_impl::StatsDImpl::Settings;
    using Tags = libcommon_impl::StatsDTags;

    explicit StatsD(Settings settings) : StatsDImpl(std::move(settings)) {}
    ~StatsD() override = default;

    virtual void count(std::string_view name, std::int64_t value, const Tags& tags = {}) {
        StatsDImpl::count(name, value, tags);
    }
    virtual void timing(std::string_view name, std::chrono::milliseconds duration,
                        const Tags& tags = {}) {
        queue_metric(name, duration.count(), "ms", tags);
    }
    void gauge(std::string_view name, std::int64_t value, const Tags& tags = {}) {
        queue_metric(name, value, "g", tags);
    }
};
