// The legacy feed as an output of the processing thread: the feed filter and one pass's payloads.

#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include <libdecode/aircraft.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/feed/feed_filter.h>
#include <sbs1tcp/feed/feed_payload.h>
#include <sbs1tcp/processing/frame_output.h>

namespace kivo::networking {
class ReceiverACSender;
}

namespace kivo::decoder {

// While the sender is ready, a frame that updated a fed field (altitude, position, squawk,
// callsign), or a UAT record that updated its position, passes the feed filter into the pass's
// next payload; the pass's payloads reach the sender together at end_pass, so the feed costs
// one lock per pass and no allocation per frame. The payload objects stay from pass to pass:
// building one into an object that the feed merged away keeps what it had allocated.
class LegacyFeedOutput : public FrameOutput {
public:
    void take(const FrameChange& change) override;
    void take_uat(const kivo::libdecode::sAircraft& aircraft) override;
    void end_pass() override;

    // A payload to build into (it still holds what it carried last); it goes with the next
    // end_pass.
    FeedPayload& next_payload();

protected:
    // The payloads' stamps are the clock's program time; it must outlive the output.
    LegacyFeedOutput(const DaemonClock& clock, std::size_t payloads_per_pass);

private:
    virtual bool sender_ready() const = 0;
    virtual FeedFlags feed_flags() const = 0;
    // One pass's payloads, in the order of the updates; the callee may move from them.
    virtual void push_pb_payloads(std::span<FeedPayload> payloads) = 0;

    void push(const kivo::libdecode::sAircraft& aircraft);

    ProgramClockNs m_now;
    std::vector<FeedPayload> m_payloads;
    std::size_t m_payloads_used = 0;
};

// The program's legacy feed: the legacy sender, under the flags the feed configuration set
// last (current_feed_flags).
class LegacySenderOutput final : public LegacyFeedOutput {
public:
    // The sender must outlive the output.
    LegacySenderOutput(kivo::networking::ReceiverACSender& sender, const DaemonClock& clock,
                       std::size_t payloads_per_pass);

private:
    bool sender_ready() const override;
    FeedFlags feed_flags() const override;
    void push_pb_payloads(std::span<FeedPayload> payloads) override;

    kivo::networking::ReceiverACSender& m_sender;
};

// The feed filter, and a passing record converted into the pass's next payload. True when the
// record passed. Processing thread.
bool network_feed_push_ac(const kivo::libdecode::sAircraft& aircraft, LegacyFeedOutput& pass,
                          const FeedFlags& flags, const ProgramClockNs& now);

}  // namespace kivo::decoder
