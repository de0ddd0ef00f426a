// Makes, starts and stops the legacy feed's objects in a safe order.

#include <sbs1tcp/feed/feed_objects.h>

#include <bs/bs_context.h>
#include <libcommon/options.h>
#include <networking/receiver_ac_sender.h>
#include <sbs1tcp/feed/periodic_reconfigure.h>

namespace kivo::decoder {

// Defaulted here, where the headers of the held types are included, so that destroying and moving
// the members sees complete types.
FeedObjects::FeedObjects() = default;
FeedObjects::~FeedObjects() = default;
FeedObjects::FeedObjects(FeedObjects&&) noexcept = default;
FeedObjects& FeedObjects::operator=(FeedObjects&&) noexcept = default;

// Builds in dependency order: the sender takes the context, and the reconfigurer takes the sender.
// All three get the same outer stop. Nothing is started here explicitly; start_feed_objects does
// that.
FeedObjects make_feed_objects(const kivo::libcommon::StopSignal* stop,
                              std::uint32_t reconfigure_period_sec,
                              ReconfigureDependencies dependencies) {
    FeedObjects feed;
    bs::BSContext::Seams context_seams;
    context_seams.outer_stop = stop;
    feed.context = bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, context_seams);
    kivo::networking::ReceiverACSender::Seams sender_seams;
    sender_seams.outer_stop = stop;
    feed.sender = std::make_shared<kivo::networking::ReceiverACSender>(feed.context, sender_seams);
    // Replaces any outer stop the caller put in the dependencies, and must come before they are
    // moved below.
    dependencies.outer_stop = stop;
    feed.reconfigure = std::make_unique<PeriodicReconfigure>(
        feed.sender, reconfigure_period_sec,
        libcommon_impl::lc_arg_numeric<std::int64_t>("http-timeout", 600), std::move(dependencies));
    return feed;
}

// Without a reconfigurer this does nothing; the sender is not started directly.
void start_feed_objects(FeedObjects& feed) {
    if (feed.reconfigure) {
        feed.reconfigure->start_thread();
    }
}

void stop_feed_objects(FeedObjects& feed) {
    // The feed configuration's stop ends the sender it started.
    if (feed.reconfigure) {
        feed.reconfigure->stop_thread();
    } else if (feed.sender) {
        // Reached only when there is no reconfigurer to stop the sender.
        feed.sender->stop_thread();
    }
}

}  // namespace kivo::decoder
