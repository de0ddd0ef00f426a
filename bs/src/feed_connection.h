// One connection of the legacy feed: log-in, the working loop and the link's end.

#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>
#include <libcommon/cprotocol.h>

#include "bs/bs_context.h"
#include "sync_schedule.h"

namespace bs::detail {

// One run of network_loop: log-in, the working loop and the link's end.
class FeedConnection {
public:
    FeedConnection(BSContext& context, const std::string& host, std::uint16_t port,
                   const std::string& login, const std::string& key, PROTO_MODE mode,
                   const std::string& prefix);
    FeedConnection(const FeedConnection&) = delete;
    FeedConnection& operator=(const FeedConnection&) = delete;

    int run();

private:
    using TimePoint = BSContext::SteadyClock::time_point;

    // 0 once logged in and working, else what network_loop returns.
    int open();
    // Returns when the link is to end.
    void work();
    // Each of these is false when the link is to end.
    bool poll_link();
    bool idle_second();
    bool send_pass();
    bool keepalive_sync();
    bool send_filter_request();
    void end_link();

    bool stop_requested() const;
    std::int64_t seconds_since(TimePoint then) const;
    template <typename... Args>
    void say(fmt::format_string<Args...> format, Args&&... args) {
        std::fputs(fmt::format(format, std::forward<Args>(args)...).c_str(), stdout);
    }
    template <typename V>
    void status(const char* key, const V& value);

    BSContext& m_context;
    const std::string& m_host;
    std::uint16_t m_port;
    const std::string& m_login;
    const std::string& m_key;
    PROTO_MODE m_mode;
    const std::string& m_prefix;
    const bool m_active;

    cprotocol m_link;
    SyncSchedule m_sync;
    bool m_filter_pending = false;
    TimePoint m_last_filter_request;
    // Idle seconds are counted on the context's clock from here, like the sync time-outs, so the
    // two never disagree about how long the link has been quiet.
    TimePoint m_idle_since;
    int m_pings = 0;
};

}  // namespace bs::detail
