// Packing a batch into type-42 packets of at most kMaxFrameBytes of frame, and the ignore list.
#include <optional>
#include <stdexcept>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <libcommon/console_logger.h>
#include <libcommon/stats_collector.h>

#include "bs/bs_context.h"

namespace bs {

namespace {

// Turns a batch of aircraft payloads into serialized frames and sends them over the link. A
// payload passes the age check, the ignore list and the size check in that order; what remains
// fills one frame until the next entry would overflow it, and then that frame leaves and is
// refilled. The counters passed in are added to, not reset, and a failed send ends the batch with
// -1.
constexpr std::uint8_t kAircraftDataType = 42;
// full_radar_id: its tag byte and eight fixed bytes, in every frame.
constexpr std::size_t kRadarIdFieldBytes = 1 + 8;

// One payload as an entry of the frame's repeated field: tag, length, body.
std::size_t entry_bytes(std::size_t body) {
    // The length prefix grows with the body: 100 bytes give 1 + 1 + 100 = 102, 200 bytes give 1 +
    // 2 + 200 = 203.
    return 1 + google::protobuf::io::CodedOutputStream::VarintSize64(body) + body;
}

}  // namespace

int BSContext::send_pb_structures(cprotocol& link, const BatchPtr& batch, unsigned& sent,
                                  unsigned& packets, unsigned& outdated, unsigned& ignored) {
    if (!batch) {
        return static_cast<int>(sent);
    }
    const std::int64_t now = now_seconds();
    // In milliseconds, like the payload timestamps: at 1000 s with a maximum age of 30 s the limit
    // is 970000, and a payload stamped exactly that still passes.
    const std::int64_t age_limit = (now - std::int64_t{m_max_age.load()}) * 1000;
    const bool record_stats = m_stats_started.load();

    sPacket packet;
    packet.setType(kAircraftDataType);
    packet.setId(0);
    kivo::proto::AC_KIVO_RECEIVER_FRAME frame;
    frame.set_full_radar_id(m_radar_id.load());
    std::size_t frame_bytes = kRadarIdFieldBytes;

    const auto send_frame = [&]() -> bool {
        const std::size_t size = frame.ByteSizeLong();
        if (size > kMaxFrameBytes ||
            !frame.SerializeToArray(packet.payload.data(), static_cast<int>(kMaxFrameBytes))) {
            kivo::libcommon::error("[feed]a frame of {} bytes could not be packed", size);
            return false;
        }
        packet.setLength(static_cast<std::uint16_t>(size));
        packet.setTrunkId(m_legacy_id);
        if (link.send_packet(packet) < 1) {
            return false;
        }
        ++packets;
        sent += static_cast<unsigned>(frame.payload_size());
        frame.clear_payload();
        // clear_payload leaves full_radar_id set, so the next frame starts at 9 bytes, not 0.
        frame_bytes = kRadarIdFieldBytes;
        return true;
    };

    // Payloads that fit are moved out of the batch, so after a -1 it cannot be sent again whole.
    for (auto& [key, payload] : *batch) {
        const kivo::proto::AC& ac = payload.ac();
        if (static_cast<std::int64_t>(ac.timestamp_msec()) < age_limit) {
            ++outdated;
            continue;
        }
        const bool has_position = ac.has_latitude() && ac.has_longitude();
        if (record_stats) {
            // Before the ignore check: the coverage counts what was received, sent or not.
            std::optional<std::pair<float, float>> position;
            if (has_position) {
                position.emplace(ac.latitude(), ac.longitude());
            }
            stats::push_ac(ac.icao24address(), ac.altitude(), position);
        }
        if (check_if_ac_ignored(now, static_cast<std::uint32_t>(key), has_position)) {
            ++ignored;
            continue;
        }
        const std::size_t entry = entry_bytes(payload.ByteSizeLong());
        // Even a frame of its own could not hold this entry; it is skipped without touching a
        // counter, and the batch goes on.
        if (kRadarIdFieldBytes + entry > kMaxFrameBytes) {
            kivo::libcommon::warn(
                "[feed]payload of {} bytes for {:06x} does not fit a {}-byte frame: not sent",
                entry, ac.icao24address(), kMaxFrameBytes);
            continue;
        }
        if (frame_bytes + entry > kMaxFrameBytes && !send_frame()) {
            return -1;
        }
        kivo::proto::AC_KIVO_RECEIVER_FRAME_PAYLOAD* slot = frame.add_payload();
        if (slot == nullptr) {
            throw std::runtime_error("Failed to add protobuf payload!");
        }
        *slot = std::move(payload);
        frame_bytes += entry;
    }
    if (frame.payload_size() > 0 && !send_frame()) {
        return -1;
    }
    return static_cast<int>(sent);
}

// An entry ends at the very second of its until time and is erased by the first lookup from then
// on. While it holds, each call counts a hit, without which make_filter_request would not report
// it, and keeps the latest position state.
bool BSContext::check_if_ac_ignored(std::int64_t now, std::uint32_t address, bool has_position) {
    const auto it = m_ignored.find(address);
    if (it == m_ignored.end()) {
        return false;
    }
    if (now >= it->second.until) {
        m_ignored.erase(it);
        return false;
    }
    ++it->second.hits;
    it->second.has_position = has_position;
    return true;
}

}  // namespace bs
