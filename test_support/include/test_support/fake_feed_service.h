// A tarsk feed service scripted through one fake HTTP client, and a steady clock moved by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include <libcommon/clock.h>
#include <libcommon/stop_signal.h>
#include <tarsk/feed_service.h>

#include <test_support/fake_http_client.h>

// A feed service whose every request goes to one scripted fake.
inline kivo::tarsk::FeedService fake_feed_service(std::shared_ptr<FakeHttpClient> fake) {
    // The factory hands out a fresh client per request; each one forwards to the shared fake.
    class Forwarding : public kivo::libcommon::ISimpleHttpClient {
    public:
        explicit Forwarding(std::shared_ptr<FakeHttpClient> fake) : m_fake(std::move(fake)) {}
        kivo::libcommon::HttpResponse post(const std::string& url, const unsigned char* data,
                                           unsigned int size,
                                           const std::string& content_type) override {
            return m_fake->post(url, data, size, content_type);
        }
        kivo::libcommon::HttpResponse fetch(const std::string& url,
                                            std::optional<long> timeout) override {
            return m_fake->fetch(url, timeout);
        }
        void set_user_agent(const std::string& agent) override { m_fake->set_user_agent(agent); }

    private:
        std::shared_ptr<FakeHttpClient> m_fake;
    };
    kivo::tarsk::FeedService service;
    service.base_url = "https://feed.test";
    service.make_client = [fake](const kivo::libcommon::StopSignal&) {
        return std::make_unique<Forwarding>(fake);
    };
    return service;
}

// A steady clock that moves only when told to; its seconds are real ones. Read on a
// component's own thread while the test moves it.
class FakeSteadyClock final : public kivo::libcommon::Clock {
public:
    Steady::time_point steady_now() const override { return m_now.load(); }
    std::chrono::milliseconds second() const override { return std::chrono::seconds(1); }
    void advance(std::chrono::steady_clock::duration by) { m_now.store(m_now.load() + by); }

private:
    std::atomic<Steady::time_point> m_now{Steady::time_point{std::chrono::hours(100)}};
};

// The real steady clock with seconds as long as the test says.
class ShortSecondClock final : public kivo::libcommon::Clock {
public:
    explicit ShortSecondClock(std::chrono::milliseconds second) : m_second(second) {}
    Steady::time_point steady_now() const override { return Steady::now(); }
    std::chrono::milliseconds second() const override { return m_second; }

private:
    std::chrono::milliseconds m_second;
};
