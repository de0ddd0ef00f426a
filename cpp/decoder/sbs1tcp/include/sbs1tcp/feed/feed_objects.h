// The legacy feed's long-lived objects: its context, sender and configuration side.

#pragma once

#include <cstdint>
#include <memory>

#include <sbs1tcp/feed/reconfigure_dependencies.h>

namespace bs {
class BSContext;
}
namespace kivo::libcommon {
class StopSignal;
}
namespace kivo::networking {
class ReceiverACSender;
}

namespace kivo::decoder {

class PeriodicReconfigure;

// The legacy feed's objects for the life of the process: the context, the sender over it and
// the feed-configuration side, which configures and starts the sender once a configuration
// arrives.
struct FeedObjects {
    FeedObjects();
    ~FeedObjects();
    FeedObjects(FeedObjects&&) noexcept;
    FeedObjects& operator=(FeedObjects&&) noexcept;

    std::shared_ptr<bs::BSContext> context;
    std::shared_ptr<kivo::networking::ReceiverACSender> sender;
    std::unique_ptr<PeriodicReconfigure> reconfigure;
};

// stop: a further stop request the sender's waits and the feed configuration watch (the
// process's); may be null. dependencies: where an applied configuration goes. The HTTP time-out is
// the option http-timeout.
FeedObjects make_feed_objects(const kivo::libcommon::StopSignal* stop,
                              std::uint32_t reconfigure_period_sec,
                              ReconfigureDependencies dependencies);

// Starts the feed-configuration threads; nothing without the objects.
void start_feed_objects(FeedObjects& feed);

// Ends the feed-configuration threads, then the sender's network thread; safe when nothing was
// made or started, and twice.
void stop_feed_objects(FeedObjects& feed);

}  // namespace kivo::decoder
