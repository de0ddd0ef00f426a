/*
 * Builds the network context and then the aircraft sender constructed on it, tying both to the
 * same outer stop signal, and later stops the sender's thread, doing nothing when there is no
 * sender.
 */
#include <sbs1tcp/feed_objects.h>

#include <bs/bs_context.h>
#include <networking/receiver_ac_sender.h>

namespace kivo::decoder {

FeedObjects make_feed_objects(const kivo::libcommon::StopSignal* stop) {
    FeedObjects feed;
    bs::BSContext::Seams context_seams;
    context_seams.outer_stop = stop;
    feed.context = bs::create_network_context(bs::BSContext::PayloadType::PROTOBUF, context_seams);
    kivo::networking::ReceiverACSender::Seams sender_seams;
    sender_seams.outer_stop = stop;
    feed.sender = std::make_shared<kivo::networking::ReceiverACSender>(feed.context, sender_seams);
    return feed;
}

void stop_feed_objects(FeedObjects& feed) {
    if (feed.sender) {
        feed.sender->stop_thread();
    }
}

}  // namespace kivo::decoder
