// The legacy feed's network thread and what it works with.

#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <bs/bs_context.h>
#include <libcommon/stop_signal.h>

#include "networking/receiver_ac_sender.h"

namespace kivo::networking::detail {

// What one network thread works with: copies of the sender's settings, and the sender's flag
// and stop request, which outlive the thread.
struct NetworkThreadArgs {
    std::vector<ACServer> servers;
    std::string feed_name;
    std::string key;
    PROTO_MODE mode = PROTO_MODE::ANY;
    std::shared_ptr<IACSenderSignal> signal;
    std::shared_ptr<bs::BSContext> context;
    const std::atomic<bool>* is_running = nullptr;
    const kivo::libcommon::StopSignal* thread_stop = nullptr;
    const kivo::libcommon::StopSignal* outer_stop = nullptr;
    std::chrono::steady_clock::duration second = std::chrono::seconds(1);
};

// Up to five connection attempts, rotating through the servers; then the signal, unless the
// thread was asked to stop.
void network_thread(NetworkThreadArgs args);

}  // namespace kivo::networking::detail
