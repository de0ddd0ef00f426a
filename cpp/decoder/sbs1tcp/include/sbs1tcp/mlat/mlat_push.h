// Picks the frames the MLAT server gets and batches them on the processing thread.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <libcommon/csync.h>
#include <libdecode/aircraft.h>
#include <libdecode/mode_s_message.h>
#include <sbs1tcp/daemon/throttled_count.h>
#include <sbs1tcp/mlat/mlat_messages.h>
#include <sbs1tcp/processing/aircraft_map.h>

// The choice of the frames the MLAT server gets, and their batches, on the processing thread.
namespace kivo::decoder::mlat {

// One aircraft of the approved-aircraft list. Times are program-clock seconds.
struct sAircraftInstance {
    std::int64_t last_seen = 0;       // a frame last went through the approval test
    std::int64_t approved_until = 0;  // 0: the server has not approved it
    bool recent_position = false;     // it had a position within 300 s then (on the table's time)
    std::uint8_t nic = 0;             // kept when non-zero
};

// The aircraft the station reports and the server approves, shared by the processing thread
// and the MLAT thread.
class ApprovedAircraftList {
public:
    static constexpr std::int64_t kApproval = 45;  // seconds an approved list lasts
    static constexpr std::int64_t kListed = 45;    // seconds a seen aircraft stays listed
    static constexpr std::int64_t kForgotten = 120;

    ApprovedAircraftList();

    // The approval test of a frame at `time`: notes what the frame tells of the aircraft and
    // whether its approval holds. An aircraft seen for the first time is entered unapproved.
    bool note_and_check(std::uint32_t address, bool recent_position, std::uint8_t nic,
                        std::int64_t time);
    // The server's approved list: every address approved for kApproval seconds from now.
    void approve(std::span<const std::uint32_t> addresses, std::int64_t now);
    // The local list's entries: the aircraft seen within kListed seconds, at most kMaxListed.
    // Forgets the aircraft neither seen for kForgotten seconds nor approved any more.
    std::vector<std::uint32_t> local_list(std::int64_t now);

    std::optional<sAircraftInstance> find(std::uint32_t address);
    void clear();

private:
    friend class ApprovedListPass;

    bool note_and_check_locked(std::uint32_t address, bool recent_position, std::uint8_t nic,
                               std::int64_t time);

    csync m_sync{"g_approved_acc_sync"};
    absl::flat_hash_map<std::uint32_t, sAircraftInstance> m_map;
};

// The processing thread's hold on the approved list over one pass of frames: the list's lock
// is taken at the pass's first approval test and kept until release, so a pass costs one lock
// and not one per frame. Released when a batch is handed over and at the pass's end, so the
// MLAT thread waits at most for one pass.
class ApprovedListPass {
public:
    explicit ApprovedListPass(ApprovedAircraftList& list) : m_list(list) {}
    ~ApprovedListPass() { release(); }
    ApprovedListPass(const ApprovedListPass&) = delete;
    ApprovedListPass& operator=(const ApprovedListPass&) = delete;

    // ApprovedAircraftList::note_and_check, under the pass's hold.
    bool note_and_check(std::uint32_t address, bool recent_position, std::uint8_t nic,
                        std::int64_t time);
    void release();

private:
    ApprovedAircraftList& m_list;
    bool m_held = false;
};

// What the frame choice reads of the MLAT state.
struct PushSettings {
    bool ready = false;        // registered with the server
    bool without_gps = false;  // the station runs without GPS
    bool adsb_verify = false;  // the server asked for verification frames
    unsigned reduce_flow = 0;  // 0 to 15
};

// The two clocks a frame is judged on, in seconds since 1970 (64-bit). The approved list keeps
// the program clock; a position's age is judged on the clock the frames are stamped on.
struct PushTimes {
    std::int64_t program = 0;  // the processing loop's time
    std::int64_t table = 0;    // the aircraft table's time, read beside it
};

enum class FrameChoice {
    ineligible,  // not for MLAT at all: no send check either
    skip,
    add,
};

struct FrameVerdict {
    FrameChoice choice = FrameChoice::ineligible;
    bool sync_candidate = false;
};

// Whether the frame goes to the server. The approval test runs at `times.program`, the recent
// position (within 300 s either way) is judged at `times.table`; `steady_now` is the processing
// thread's steady time: the clock the aircraft table stamps a record's creation with and the
// decoder its time on the ground.
FrameVerdict choose_frame(const kivo::libdecode::sAircraft& record,
                          const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                          std::chrono::steady_clock::time_point steady_now,
                          const PushSettings& settings, ApprovedAircraftList& approved);
FrameVerdict choose_frame(const kivo::libdecode::sAircraft& record,
                          const kivo::libdecode::ModeSMessage& frame, PushTimes times,
                          std::chrono::steady_clock::time_point steady_now,
                          const PushSettings& settings, ApprovedListPass& approved);

// Gathers the chosen frames into batches and hands a batch to `send` once it holds
// kSendLength payload bytes or kSendInterval has passed since the last one, or earlier when a
// frame's second does not fit it; the batch is not kept. Frames without a usable receiver
// second are dropped and counted, reported at most once a minute. The processing thread's
// alone.
class BatchBuilder {
public:
    static constexpr std::uint16_t kSendLength = 1280;
    static constexpr std::chrono::seconds kFirstSend{5};
    static constexpr std::chrono::seconds kSendInterval{2};
    using Clock = std::chrono::steady_clock;
    // Takes the sealed batch on its way; it must not wait for the link.
    using Send = std::function<void(sPacket&)>;

    explicit BatchBuilder(Send send) : m_send(std::move(send)) {}

    void push(const kivo::libdecode::sAircraft& record, const kivo::libdecode::ModeSMessage& frame,
              PushTimes times, Clock::time_point steady_now, const PushSettings& settings,
              ApprovedAircraftList& approved);
    // The same within a pass that holds the approved list.
    void push(const kivo::libdecode::sAircraft& record, const kivo::libdecode::ModeSMessage& frame,
              PushTimes times, Clock::time_point steady_now, const PushSettings& settings,
              ApprovedListPass& approved);

    const FrameBatch& batch() const { return m_batch; }
    // Drops the frames of the open batch (their session has ended).
    void discard() { m_batch.clear(); }

private:
    static constexpr std::uint32_t kSecondsPerDay = 86400;

    void add(const kivo::libdecode::ModeSMessage& frame, std::uint32_t address, bool sync_candidate,
             Clock::time_point steady_now, ApprovedListPass& approved);
    void send_batch(ApprovedListPass& approved);
    void report_dropped(std::uint64_t dropped);

    Send m_send;
    FrameBatch m_batch;
    std::optional<Clock::time_point> m_next_send;
    ThrottledCount m_dropped{std::chrono::minutes(1)};
};

}  // namespace kivo::decoder::mlat
