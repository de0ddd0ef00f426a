// A counting give-up signal and a sender on a short second, for the legacy sender tests.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <networking/receiver_ac_sender.h>

#include <test_support/eventually.h>
#include <test_support/legacy_feed.h>

namespace sender_test {

using Clock = std::chrono::steady_clock;

// Counts the sender's give-up signals.
class CountingSignal : public kivo::networking::IACSenderSignal {
public:
    void signal_stop() override {
        const std::lock_guard lock(m_mutex);
        ++m_count;
        // Each signal overwrites the time, so after three signals only the third one's time is
        // left.
        m_at = Clock::now();
        m_changed.notify_all();
    }
    int count() const {
        const std::lock_guard lock(m_mutex);
        return m_count;
    }
    // Gives the clock's epoch until the first signal. It locks separately from count(), so a
    // signal arriving between the two calls can make them disagree.
    Clock::time_point at() const {
        const std::lock_guard lock(m_mutex);
        return m_at;
    }
    // Counts signals since construction, not since the call: with one signal already in,
    // wait_for(1, ...) returns true at once and wait_for(2, ...) blocks for one more. False means
    // the limit ran out first.
    bool wait_for(int n, std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_count >= n; });
    }

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
    Clock::time_point m_at{};
};

inline bool wait_ready(const kivo::networking::ReceiverACSender& sender,
                       std::chrono::milliseconds limit) {
    return test_support::eventually([&] { return sender.is_ready(); }, limit);
}

// A sender over a context whose feed second lasts `second`.
struct SenderUnderTest {
    std::shared_ptr<bs::BSContext> context;
    // Declared after the context, so it is destroyed before this struct lets go of its context
    // pointer.
    std::unique_ptr<kivo::networking::ReceiverACSender> sender;

    explicit SenderUnderTest(Clock::duration second,
                             std::function<void(bs::BSContext::Seams&)> adjust = {}) {
        auto seams = feed_test::scaled_seams(second);
        // Calling an empty std::function throws. A given one runs after the scaling, so its
        // changes win.
        if (adjust) {
            adjust(seams);
        }
        context = bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, seams);
        kivo::networking::ReceiverACSender::Seams sender_seams;
        // The same length as the feed's second, which keeps both on one time scale.
        sender_seams.second = second;
        sender = std::make_unique<kivo::networking::ReceiverACSender>(context, sender_seams);
    }

    void configure(std::vector<kivo::networking::ACServer> servers,
                   PROTO_MODE mode = PROTO_MODE::TCP) {
        sender->configure(std::move(servers), "alias", "feedkey", 1, 1, 15, false, mode, false,
                          kivo::libcommon::RadarId(0x77));
    }
};

}  // namespace sender_test
