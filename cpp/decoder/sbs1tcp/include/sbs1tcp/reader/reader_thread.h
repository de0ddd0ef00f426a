// The thread that connects to the receiver, stamps its frames and fills the message ring.

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/daemon/daemon_clock.h>
#include <sbs1tcp/mlat/mlat_compatibility.h>
#include <sbs1tcp/reader/reader_globals.h>
#include <sbs1tcp/reader/recording_disk.h>
#include <sbs1tcp/reader/stamp_clock.h>
#include <sbs1tcp/receiver/receiver_policy.h>
#include <sbs1tcp/settings/run_config.h>
#include <timekeeping/gps_time_supervisor.h>

#include <sys/time.h>

namespace kivo::decoder {

// GPS time as the reader stamps frames with it.
class ReaderGpsTime {
public:
    virtual ~ReaderGpsTime() = default;
    virtual bool valid() const = 0;
    virtual timekeeping::GPSTimeSupervisor::TodsCheck check(std::uint32_t tods) const = 0;
    // At the end of a receiver connection, and again at the start of the next one.
    virtual void stop() = 0;
    virtual void restart() = 0;
};

// The supervisor of the reading context; restart makes it read the GPS device again.
class SupervisorGpsTime final : public ReaderGpsTime {
public:
    explicit SupervisorGpsTime(kivo::sbs1tcp::ReadingContext& reading) : m_reading(reading) {}
    bool valid() const override;
    timekeeping::GPSTimeSupervisor::TodsCheck check(std::uint32_t tods) const override;
    void stop() override;
    void restart() override;

private:
    kivo::sbs1tcp::ReadingContext& m_reading;
};

// What the program clock says of itself as a frame is stamped.
struct ProgramClockTrust {
    bool valid = false;                 // its valid flag: SYSTEM-VALIDATED, else -UNCERTAIN
    bool synchronised_for_gps = false;  // it may refuse a GPS time that disagrees with it
};

// Stamps a frame with the program clock's time (SYSTEM-VALIDATED or -UNCERTAIN), or, when GPS
// time is given and valid and agrees with the frame's seconds of day, with the GPS day and the
// frame's own time of day (GPS-VALIDATED). A program clock synchronised for GPS time outranks a
// GPS time more than 5 s from it: the frame keeps the clock's stamp, and the result is by how
// many tenths of a second, rounded away from zero, the refused GPS time lies ahead of the clock
// (behind: negative), so a refusal never reads as 5.0 s or less.
std::optional<std::int64_t> stamp_receive_time(kivo::libdecode::ModeSMessage& message,
                                               const timeval& now, ProgramClockTrust clock,
                                               const ReaderGpsTime* gps);

// Settles a frame that stamp_receive_time stamped, read at the steady time `at`, with the clock
// the table is aged on. A GPS stamp that the program clock did not judge (not synchronised for
// GPS time) puts the stamps on the receiver's time; from then on, until a frame while the clock
// is synchronised for GPS time puts them back on the program clock, a frame without a GPS stamp
// is stamped with the receiver's time at `at` instead, to the microsecond, its source kept, so
// one receiver's frames never lie on two clocks.
void note_stamp_clock(StampClock& stamps, kivo::libdecode::ModeSMessage& stamped,
                      ProgramClockTrust clock, StampClock::Steady::time_point at);

// What the reader talks to, given by its owner: the ring and the process exit are required;
// an empty hand-off is skipped.
struct ReaderDependencies {
    // Steady time for the receiver time-out and the status schedule, program time for the
    // stamps, and the length of the reader's seconds (retry waits too). Never null; it must
    // outlive the reader.
    const DaemonClock* clock = &system_daemon_clock();
    MessageRing* ring = nullptr;
    std::function<void(eMLATcompatibility)> mark_compatibility;
    // Told the clock of every stamp, for the processing thread's purge; skipped when null.
    StampClock* stamp_clock = nullptr;
    // Ends the process when the receiver type has no driver (the program's: end_process).
    std::function<void(int status)> exit_process;
};

// The reader's settings.
struct ReaderOptions {
    std::uint64_t rotation_bytes = 5 * 1024 * 1024;
    RecordingDisk recording_disk;
    std::chrono::seconds loss_report_interval{60};
    // How long a push waits for room in a full ring before it overwrites.
    std::chrono::milliseconds ring_room_wait = kRingRoomWait;
};

// Ends the process at once with the status, its output flushed.
void end_process(int status);

// The thread body: connects, configures and reads until the stop request. The driver is the
// one `policy` makes, or a stand-in for it. A null policy or driver ends the process with status
// 255 through dependencies.exit_process.
void th_reader(kivo::sbs1tcp::ReadingContext reading, const ReceiverPolicy* policy,
               std::unique_ptr<ReceiverDriverInterface> driver, ReaderGpsTime* gps,
               const ReaderDependencies& dependencies, const ReaderOptions& options,
               const kivo::libcommon::StopSignal& stop);

// The reader thread of start-up: start once, stop any number of times.
class ReaderThread {
public:
    using Dependencies = ReaderDependencies;
    using Options = ReaderOptions;

    ReaderThread(const kivo::libcommon::StopSignal& outer, Dependencies dependencies,
                 Options options = {});
    ~ReaderThread();
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    void start(const kivo::sbs1tcp::ReadingContext& reading);
    // Requests the stop and joins; the reader ends within a second.
    void stop();

private:
    kivo::libcommon::StopSignal m_stop;
    Dependencies m_dependencies;
    Options m_options;
    kivo::sbs1tcp::ReadingContext m_reading;
    std::unique_ptr<SupervisorGpsTime> m_gps;
    std::jthread m_thread;
};

}  // namespace kivo::decoder
