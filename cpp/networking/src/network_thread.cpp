// The legacy feed's network thread: connection attempts through the servers, with back-off.

#include "network_thread.h"

#include <poll.h>

#include <array>
#include <cerrno>
#include <exception>

#include <libcommon/console_logger.h>
#include <libcommon/util_text.h>

namespace kivo::networking::detail {

namespace {

using kivo::libcommon::StopSignal;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::int64_t kFirstBase = 5;
constexpr std::int64_t kBaseStep = 5;
constexpr std::int64_t kLastBase = 30;  // reached after the fifth attempt
constexpr std::int64_t kRefusedLoginPause = 60;
// Without a stop descriptor the flags are looked at this often.
constexpr milliseconds kStopSlice{100};

bool stop_requested(const StopSignal* stop) {
    return stop != nullptr && stop->requested();
}

// False when a stop request ended the wait early.
bool wait_unless_stopped(steady_clock::duration length, const StopSignal* own,
                         const StopSignal* outer) {
    const auto deadline = steady_clock::now() + length;
    std::array<pollfd, 2> fds{};
    nfds_t count = 0;
    bool sliced = false;
    for (const StopSignal* stop : {own, outer}) {
        if (stop == nullptr) {
            continue;
        }
        if (stop->fd() >= 0) {
            fds[count++] = {stop->fd(), POLLIN, 0};
        } else {
            sliced = true;
        }
    }
    for (;;) {
        if (stop_requested(own) || stop_requested(outer)) {
            return false;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero()) {
            return true;
        }
        const milliseconds slice = sliced ? std::min(left, kStopSlice) : left;
        if (::poll(fds.data(), count, static_cast<int>(slice.count())) < 0 && errno != EINTR) {
            return true;  // nothing to wait with: the attempt rule still bounds the thread
        }
    }
}

}  // namespace

void network_thread(NetworkThreadArgs args) {
    const auto running = [&args] {
        return args.is_running->load() && !stop_requested(args.outer_stop);
    };
    const auto wait = [&args](std::int64_t seconds) {
        wait_unless_stopped(args.second * seconds, args.thread_stop, args.outer_stop);
    };
    // Seeded per thread, so receivers that lost the service together do not return in step.
    std::mt19937 generator{std::random_device{}()};
    // The feed name comes from the service's answer.
    const std::string shown_name = util::escape_control_chars(args.feed_name);
    std::int64_t base = kFirstBase;
    std::size_t index = 0;
    while (running()) {
        const ACServer& server = args.servers[index];
        const std::string host = server.host_name();
        kivo::libcommon::info("Network thread connecting to {}:{} for feed {}",
                              util::escape_control_chars(host), server.port, shown_name);
        int result = 0;
        try {
            result = args.context->network_loop(host, server.port, args.feed_name, args.key,
                                                args.mode, "[feed]");
        } catch (const std::exception& e) {
            // Left alone, it would end the process; the link ended like a failed one.
            kivo::libcommon::error("Network thread for feed {}: connection ended by an error: {}",
                                   shown_name, e.what());
            result = -1;
        } catch (...) {
            kivo::libcommon::error("Network thread for feed {}: connection ended by an error",
                                   shown_name);
            result = -1;
        }
        if (result == ReceiverACSender::kRefusedLogin) {
            if (running()) {
                wait(kRefusedLoginPause);
            }
            break;
        }
        if (!running()) {
            break;
        }
        const std::int64_t delay = backoff_seconds(base, generator);
        kivo::libcommon::info("[feed][n]waiting {} seconds", delay);
        wait(delay);
        base += kBaseStep;
        index = (index + 1) % args.servers.size();
        if (base >= kLastBase) {
            break;
        }
    }
    // The side that stopped the thread needs no telling; told otherwise, it fetches the feed
    // configuration again at once.
    if (args.signal && running()) {
        args.signal->signal_stop();
    }
    kivo::libcommon::warn("Exited network thread for feed {}", shown_name);
}

std::int64_t backoff_seconds(std::int64_t base, std::mt19937& generator) {
    return base + std::uniform_int_distribution<std::int64_t>(0, 4)(generator);
}

}  // namespace kivo::networking::detail
