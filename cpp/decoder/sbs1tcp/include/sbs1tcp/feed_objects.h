#pragma once

#include <memory>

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

// The legacy feed's objects for the life of the process: the context and the sender over it.
// The feed-configuration side configures and starts the sender once a configuration arrives.
struct FeedObjects {
    std::shared_ptr<bs::BSContext> context;
    std::shared_ptr<kivo::networking::ReceiverACSender> sender;
};

// stop: a further stop request the sender's waits watch (the process's); may be null.
FeedObjects make_feed_objects(const kivo::libcommon::StopSignal* stop);

// Ends the sender's network thread; safe when nothing was made or started, and twice.
void stop_feed_objects(FeedObjects& feed);

}  // namespace kivo::decoder
