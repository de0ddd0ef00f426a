// The reader thread's connect, read and stamp loop and its hand-off to the ring.

#include <sbs1tcp/reader/reader_thread.h>

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/util_calendar.h>
#include <libcommon/util_thread.h>
#include <sbs1tcp/daemon/stop_wait.h>
#include <sbs1tcp/daemon/throttled_count.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/config.h>
#include <timekeeping/system_time_keeper.h>

#include "reader/raw_recording.h"

namespace kivo::decoder {

namespace {

using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using SteadyClock = std::chrono::steady_clock;

// Connects to a receiver, reads its frames, stamps them with a receive time and hands them in
// batches to the message ring, reconnecting until a stop is requested. ReaderThread builds the
// driver and the GPS time source and starts th_reader, which runs one Reader; connection() covers
// a single session and read_frames() the loop inside it. A frame first takes the program clock's
// time, then GPS time if that passes the checks, and only afterwards is it recorded and batched.
// Stopping means requesting the stop signal and then joining the thread, which the destructor of
// ReaderThread also does.
constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;
constexpr std::int64_t kMicrosecondsPerTenth = kMicrosecondsPerSecond / 10;
// How far GPS time may lie from a synchronised program clock and still stamp frames.
constexpr std::int64_t kGpsAgreement = 5 * kMicrosecondsPerSecond;
constexpr std::chrono::minutes kGpsDisagreementReport{1};
// The count must exceed this, so the 21st idle poll in a row updates the status; a frame starts
// the count again.
constexpr unsigned kIdleStatusPolls = 20;
constexpr int kRetrySeconds = 5;
constexpr int kFirstStatusSeconds = 10;
constexpr int kStatusSeconds = 30;
// Frames of one read go to the ring together, with one lock and one wake-up of the processing
// thread, instead of one each; a read of 2 KiB holds at most about 128 Beast frames.
constexpr std::size_t kRingBatch = 64;

libcommon_impl::MonitorImpl& status() {
    return Monitor::instance().impl;
}

// Turns a null name into an empty text, because the callers pass the result to std::string and to
// printf's %s, and neither may be given null.
const char* source_name(e_timestamp_source_t source) {
    const char* name = kivo::libdecode::timestamp_source_name(source);
    return name != nullptr ? name : "";
}

// Called for the first frame of each connection only, so that frame's kind decides for the whole
// connection. A kind missing from the table counts as incompatible.
eMLATcompatibility compatibility_of(std::uint8_t kind) {
    struct KindCompatibility {
        std::uint8_t kind;
        eMLATcompatibility compatibility;
    };
    static constexpr KindCompatibility kByKind[] = {
        {10, eMLATcompatibility::BeastCounterFromChild}, {11, eMLATcompatibility::BeastCounter},
        {12, eMLATcompatibility::TimestampKind12},       {13, eMLATcompatibility::TimestampKind13},
        {20, eMLATcompatibility::GpsNanoseconds},
    };
    for (const auto& entry : kByKind) {
        if (entry.kind == kind) {
            return entry.compatibility;
        }
    }
    return eMLATcompatibility::Incompatible;
}

// One run of th_reader: the state that survives reconnections and the per-connection loop.
class Reader {
public:
    // Only the reading context is held by value; the policy, driver, dependencies, options and
    // stop signal are references and must outlive the reader. The clock pointer is dereferenced
    // here and must not be null.
    Reader(const kivo::sbs1tcp::ReadingContext& reading, const ReceiverPolicy& policy,
           ReceiverDriverInterface& driver, ReaderGpsTime* gps,
           const ReaderDependencies& dependencies, const ReaderOptions& options,
           const kivo::libcommon::StopSignal& stop)
        : m_reading(reading),
          m_policy(policy),
          m_driver(driver),
          m_gps(gps),
          m_dependencies(dependencies),
          m_options(options),
          m_clock(*dependencies.clock),
          m_stop(stop),
          m_wait(stop),
          m_reduce_resolution(
              policy.reads_timestamp_resolution &&
              libcommon_impl::lc_arg_bool("reduce-timestamp-resolution", true, true)) {
        // clear() keeps this capacity, so the batches that follow need no new allocation for the
        // vector.
        m_batch.reserve(kRingBatch);
    }

    void run() {
        std::printf("[reader][i]Initializing reader\n");
        status().set("rx_connected", 0);
        bool first_connection = true;
        while (!m_stop.requested()) {
            // connection() stops the GPS time source when a session ends, so it is started again
            // before the next one. After a failed connect it was not stopped, and restart() then
            // leaves a started supervisor alone.
            if (!first_connection && m_reading.use_gps_time && m_gps != nullptr) {
                m_gps->restart();
            }
            first_connection = false;
            connection();
        }
        // Losses the throttle still holds back would go untold once the loop has ended.
        report_losses(m_losses.take());
        std::printf("[reader][i]Terminating on request\n");
    }

private:
    std::int64_t program_seconds() const {
        timeval now{};
        m_clock.program_time(now);
        return now.tv_sec;
    }

    // Callers ignore the result: whether the pause ran its full length or not, run() checks the
    // stop signal before it connects again.
    bool pause(int seconds) { return m_wait.wait(m_clock.seconds(seconds)); }

    void radio_off() {
        if (m_policy.radio_off != nullptr) {
            m_policy.radio_off(m_driver);
        }
    }

    // One session from connect to disconnect. Each failure path disconnects the driver before it
    // returns, so the next attempt starts from a closed driver, and a failed attempt pauses first
    // so that a missing receiver is not retried in a tight loop.
    void connection() {
        const std::string& path = g_receiver_device_path;
        const std::string name = receiver_display_name(m_policy);
        if (m_policy.connect(m_driver, {path, name, m_reading, m_stop, m_reduce_resolution}) != 0) {
            std::fprintf(stderr, "[reader][e]Could not connect to %s\n",
                         path.empty() ? "receiver" : path.c_str());
            m_driver.disconnect();
            // A connect that ended because of a stop request is no receiver error, so the E1
            // status is not set for it.
            if (m_stop.requested()) {
                return;
            }
            status().set("last_rx_connect_status", std::string("E1"));
            pause(kRetrySeconds);
            return;
        }
        const std::int64_t connected_at = program_seconds();
        status().set("last_rx_connect_time", connected_at);
        status().set("last_rx_connect_time_s", util::utc_date_time_text(connected_at));
        std::printf("[reader][i]Connected to the receiver, %s\n", "configuring");
        if (m_driver.configure() != 0) {
            std::fprintf(stderr,
                         "[reader][e]%s failed, please make sure the specified device is a %s "
                         "receiver\n",
                         "Configuration", name.c_str());
            m_driver.disconnect();
            status().set("last_rx_connect_status", std::string("E2"));
            pause(kRetrySeconds);
            return;
        }
        // Set only after both connect and configure have succeeded, so it replaces an earlier E1
        // or E2 only then.
        status().set("last_rx_connect_status", std::string("OK"));
        radio_off();
        std::printf("[reader][i]Configured, processing messages\n");
        status().set("rx_connected", 1);
        status().set("timestamp_source", std::string(source_name(m_previous_source)));

        // Belongs to this connection: every session starts a new recording, and it is destroyed
        // when connection() returns. The callback captures this, which is sound because the reader
        // outlives the recording.
        std::unique_ptr<RawRecording> recording;
        if (std::string(libcommon_impl::lc_arg("raw-record", "no")) == "yes") {
            recording = std::make_unique<RawRecording>(
                libcommon_impl::lc_arg("raw-base-path", "/tmp"),
                [this] { return program_seconds(); },
                RecordingLimits{m_options.rotation_bytes, offline_buffer_room_bytes()},
                m_options.recording_disk);
        }
        // Comes back the same way for a lost connection, a read error, a timeout and a stop
        // request, so the clean-up below serves all of them.
        read_frames(recording.get());

        status().set("rx_connected", 0);
        radio_off();
        if (m_reading.use_gps_time && m_gps != nullptr) {
            m_gps->stop();
        }
        // The last chunk is still open when the loop ends; without this its frames would not be
        // written.
        if (recording) {
            recording->flush();
        }
        std::printf("[reader][i]Connection terminated\n");
        m_driver.disconnect();
        pause(kRetrySeconds);
    }

    // A stream that mixes GPS-stamped frames with others changes the source at every frame:
    // a change is reported at once, the ones after it at most once per loss-report interval,
    // together, so the last source is always told.
    void note_source(e_timestamp_source_t source, SteadyClock::time_point now) {
        std::uint64_t changes = 0;
        if (source != m_previous_source) {
            status().set("timestamp_source", std::string(source_name(source)));
            m_previous_source = source;
            // The first branch counts a change on this frame; the second lets frames without a
            // change bring out changes that were held back earlier, so the last one does not have
            // to wait for yet another change.
            changes = m_source_changes.add(now);
        } else if (m_source_changes.pending()) {
            changes = m_source_changes.due(now);
        }
        // Example with sources A and B: a change from A to B is told at once as "from A to B". If
        // B, A, B follows within the interval, two changes are held back and end at the reported
        // B, giving "changed 2 times, now B". Three held changes would end at A and give "from B
        // to A (3 changes)".
        if (changes == 1) {
            std::printf("[reader][i]Timestamp source changed from %s to %s\n",
                        source_name(m_reported_source), source_name(source));
        } else if (changes > 1 && source == m_reported_source) {
            // Changes that came back where the last report left it: "from X to X" tells nothing.
            std::printf("[reader][i]Timestamp source changed %llu times, now %s\n",
                        static_cast<unsigned long long>(changes), source_name(source));
        } else if (changes > 1) {
            std::printf("[reader][i]Timestamp source changed from %s to %s (%llu changes)\n",
                        source_name(m_reported_source), source_name(source),
                        static_cast<unsigned long long>(changes));
        }
        // Moves only when a line was printed, so the next "from" names the source the log told
        // last, not the one the previous frame had.
        if (changes != 0) {
            m_reported_source = source;
        }
    }

    // Hands the collected frames to the ring. Runs before every read that may wait, when the
    // batch is full and when the loop ends, so no frame waits for the next input. A full ring
    // holds the reader here, before it reads more.
    void flush_batch() {
        if (m_batch.empty()) {
            return;
        }
        const unsigned overwritten =
            m_dependencies.ring->push_waiting(m_batch.data(), static_cast<unsigned>(m_batch.size()),
                                              m_options.ring_room_wait, &m_stop);
        m_batch.clear();
        // The clock is read only while there are losses to report.
        if (overwritten != 0 || m_losses.pending()) {
            // Also reached by a batch that lost nothing while older losses are pending, so a
            // held-back count does not depend on a further loss to be reported.
            report_losses(m_losses.add(m_clock.steady_now(), overwritten));
        }
    }

    // Reads until the driver disconnects, a stop is requested, get_message() returns a negative
    // result, or no frame comes for the global timeout. A result of 1 means that no frame arrived
    // this time; any other non-negative result is handled as a frame.
    void read_frames(RawRecording* recording) {
        ReceiverDriverInterface& driver = m_driver;
        // A driver that cannot say when it is about to wait gets every frame handed on at once.
        const auto end_of_read = [this] {
            // Goes before flush_batch(), which may wait for room in the ring, so raw clients get
            // their data without that wait.
            network_flush_raw_data();  // what the read gave raw clients, in one send
            flush_batch();
        };
        const std::size_t batch_limit = driver.set_before_wait(end_of_read) ? kRingBatch : 1;
        // A destructor does this so that every way out of the loop, an exception included, hands
        // on the last partial batch. It also removes the callback, which refers to this reader,
        // before connection() goes on to disconnect the driver.
        struct EndOfLoop {
            Reader& reader;
            ReceiverDriverInterface& driver;
            ~EndOfLoop() {
                network_flush_raw_data();
                reader.flush_batch();
                driver.set_before_wait({});
            }
        } end_of_loop{*this, driver};
        // Read once per connection: a later change of the global setting applies from the next
        // connection on.
        const auto timeout = m_clock.seconds(g_sbs1_global_timeout.load());
        std::uint32_t frames = 0;
        unsigned idle = 0;
        bool first = true;
        // Starts at the current time instead of at a first frame, so a receiver that connects but
        // never sends anything runs into the timeout too.
        SteadyClock::time_point last_frame = m_clock.steady_now();
        SteadyClock::time_point status_due = last_frame + m_clock.seconds(kFirstStatusSeconds);
        ModeSMessage message{};
        while (driver.is_connected() && !m_stop.requested()) {
            const int result = driver.get_message(message);
            if (result < 0) {
                return;
            }
            if (result == 1) {
                // Checked only on a poll without a frame, because a frame resets the time anyway.
                if (m_clock.steady_now() - last_frame > timeout) {
                    global_timeout(frames, driver);
                    return;
                }
                if (++idle > kIdleStatusPolls) {
                    status().set("num_messages", frames);
                    idle = 0;
                }
                continue;
            }
            // Counts every frame of this connection, including those without an address that are
            // dropped further down.
            ++frames;
            last_frame = m_clock.steady_now();
            // Has to come before note_source(), the recording and the batch: it sets the timestamp
            // source and the receive time they work with.
            stamp(message, last_frame);
            if (first) {
                if (m_dependencies.mark_compatibility) {
                    m_dependencies.mark_compatibility(compatibility_of(message.timestamp_kind));
                }
            }
            note_source(message.timestamp_source, last_frame);
            // Looked at only when a frame arrives. The next update is due 30 seconds after this
            // frame, not after the previous due time, so a quiet spell does not cause a burst of
            // updates.
            if (last_frame >= status_due) {
                status().set("num_messages", frames);
                status().set("num_resyncs", driver.get_number_of_resyncs());
                // Seconds since midnight UTC: the remainder after whole days, so 1,728,003,661
                // gives 3,661, which is 01:01:01.
                status().set("local_tods", program_seconds() % kDay);
                status().set("gps_tods", m_reading.own_hardware ? message.seconds_of_day : 0U);
                status_due = last_frame + m_clock.seconds(kStatusSeconds);
            }
            // Frames with address zero count as a sign of life and appear in the statistics, but
            // go neither to the recording nor to the ring.
            if (message.get_addr() != 0) {
                if (recording != nullptr) {
                    recording->push(message);
                }
                m_batch.emplace_back(message);
                if (m_batch.size() >= batch_limit) {
                    flush_batch();
                }
            }
            idle = 0;
            first = false;
        }
    }

    void stamp(ModeSMessage& message, SteadyClock::time_point at) {
        timeval now{};
        ProgramClockTrust clock;
        clock.valid = m_clock.program_time(now);
        clock.synchronised_for_gps = m_clock.program_synchronised_for_gps_time();
        // A null GPS source keeps the frame on the program clock, which is how a receiver set up
        // without GPS time is handled.
        const auto refused =
            stamp_receive_time(message, now, clock, m_reading.use_gps_time ? m_gps : nullptr);
        if (m_dependencies.stamp_clock != nullptr) {
            // Must follow stamp_receive_time(): it reads the timestamp source chosen there and may
            // replace the receive time.
            note_stamp_clock(*m_dependencies.stamp_clock, message, clock, at);
        }
        // The test for a refusal comes first, so accepted frames never count as disagreements. The
        // value is in tenths of a second with its sign: -63 is printed as -6.3, GPS time behind
        // the clock.
        if (refused && m_gps_disagreements.add(at) != 0) {
            std::printf("[reader][w]GPS time differs from the clock by %.1f s, using the clock\n",
                        static_cast<double>(*refused) / 10.0);
        }
    }

    void global_timeout(std::uint32_t frames, ReceiverDriverInterface& driver) {
        const auto resyncs = driver.get_number_of_resyncs();
        std::printf("[reader][w]Global timeout exceeded, %u msgs, %u resyncs, reconnecting\n",
                    frames, static_cast<unsigned>(resyncs));
        status().set("num_messages", frames);
        status().set("num_resyncs", resyncs);
        status().set("last_rx_global_timeout", program_seconds());
        long long count = 0;
        // The monitor hands the total back as text, and it is kept there rather than in the
        // reader. A missing entry starts at 0, so the first timeout stores 1.
        if (const auto previous = status().get("num_global_timeouts")) {
            count = std::strtoll(previous->c_str(), nullptr, 10);
        }
        status().set("num_global_timeouts", count + 1);
    }

    static void report_losses(std::uint64_t lost) {
        if (lost != 0) {
            std::printf("[reader][w]%llu frames lost: the message ring was full\n",
                        static_cast<unsigned long long>(lost));
        }
    }

    kivo::sbs1tcp::ReadingContext m_reading;
    const ReceiverPolicy& m_policy;
    ReceiverDriverInterface& m_driver;
    ReaderGpsTime* m_gps;
    const ReaderDependencies& m_dependencies;
    // Must stay declared above the throttled counters: members are initialised in order of
    // declaration, and two of those counters take their interval from here.
    const ReaderOptions& m_options;
    const DaemonClock& m_clock;
    const kivo::libcommon::StopSignal& m_stop;
    StopSignalWait m_wait;
    bool m_reduce_resolution;
    // The source of the latest frame, while m_reported_source is the one the log told last. Both
    // outlive a connection, so a reconnection to the same source prints no change.
    e_timestamp_source_t m_previous_source = e_timestamp_source_t::UNKNOWN;
    ThrottledCount m_losses{m_options.loss_report_interval};
    e_timestamp_source_t m_reported_source = e_timestamp_source_t::UNKNOWN;
    ThrottledCount m_source_changes{m_options.loss_report_interval};
    // Only the lines count: a disagreement is reported when it begins and then once a minute.
    ThrottledCount m_gps_disagreements{kGpsDisagreementReport};
    std::vector<ReceivedMessage> m_batch;
};

}  // namespace

// Returns a value only when GPS time was refused for lying too far from the clock: the difference
// in tenths of a second, positive when GPS is ahead. An empty result does not mean that GPS time
// was used; message.timestamp_source tells that.
std::optional<std::int64_t> stamp_receive_time(ModeSMessage& message, const timeval& now,
                                               ProgramClockTrust clock, const ReaderGpsTime* gps) {
    // The program clock's stamp is written first as the fallback, so each early return below
    // leaves a complete stamp and a source that matches it.
    message.receive_time.tv_sec = static_cast<std::uint32_t>(now.tv_sec);
    message.receive_time.tv_usec = static_cast<std::int32_t>(now.tv_usec);
    message.timestamp_source = clock.valid ? e_timestamp_source_t::SYSTEM_VALIDATED
                                           : e_timestamp_source_t::SYSTEM_UNCERTAIN;
    if (gps == nullptr || !gps->valid()) {
        return std::nullopt;
    }
    // The day comes with the check, so a frame either side of midnight lands on its own day.
    const auto check = gps->check(message.seconds_of_day);
    if (!check.valid) {
        return std::nullopt;
    }
    // Example: with utc_day 20000, day_offset -1 and second 86,399 the result is 19,999 * 86,400 +
    // 86,399 = 1,727,999,999, the last second before day 20000 begins. Without the offset the
    // frame would be stamped a full day late.
    const std::int64_t gps_seconds =
        (check.utc_day + check.day_offset) * kDay + message.seconds_of_day;
    // The division rounds down, so 999,999,999 ns becomes 999,999 and never a full second that
    // would have to carry over.
    const std::int64_t gps_microseconds = message.nanoseconds / 1000;
    // The check only compares the frame with the receiver's own GPS time, which a receiver with a
    // wrong time agrees with; a synchronised clock is the better judge, and a wrong stamp would
    // age every aircraft wrongly and poison MLAT and tarsk.
    const std::int64_t ahead_microseconds =
        (gps_seconds - std::int64_t{now.tv_sec}) * kMicrosecondsPerSecond +
        (gps_microseconds - std::int64_t{now.tv_usec});
    // Exactly 5 s still passes. Without a synchronised clock there is nothing to judge GPS time
    // by, and it is used however far it lies from the program clock.
    if (clock.synchronised_for_gps && std::llabs(ahead_microseconds) > kGpsAgreement) {
        // Rounds away from zero, so a refused difference never prints as the permitted 5.0 s:
        // 5,000,001 us gives (5,000,001 + 99,999) / 100,000 = 51, printed as 5.1.
        const std::int64_t tenths =
            (std::llabs(ahead_microseconds) + kMicrosecondsPerTenth - 1) / kMicrosecondsPerTenth;
        return ahead_microseconds < 0 ? -tenths : tenths;
    }
    message.receive_time.tv_sec = static_cast<std::uint32_t>(gps_seconds);
    message.receive_time.tv_usec = static_cast<std::int32_t>(gps_microseconds);
    message.timestamp_source = e_timestamp_source_t::GPS_VALIDATED;
    return std::nullopt;
}

// Keeps the stamps on one time line. A synchronised program clock wins; otherwise a GPS-stamped
// frame ties receiver time to the steady clock, and a frame without GPS time is restamped from
// that tie.
void note_stamp_clock(StampClock& stamps, ModeSMessage& stamped, ProgramClockTrust clock,
                      StampClock::Steady::time_point at) {
    // Also covers frames stamped from GPS: with a synchronised clock those were accepted only
    // within 5 s of it, so both times count as the program's.
    if (clock.synchronised_for_gps) {
        stamps.took_program_time();
        return;
    }
    if (stamped.timestamp_source == e_timestamp_source_t::GPS_VALIDATED) {
        // The stamp and the steady time must belong to the same frame, because the offset between
        // them is later added to other frames' steady times.
        stamps.took_receiver_time(
            std::int64_t{stamped.receive_time.tv_sec} * kMicrosecondsPerSecond +
                stamped.receive_time.tv_usec,
            at);
        return;
    }
    // A frame without a GPS stamp between two with one: on the program clock, an hour or a day
    // from the receiver's, it would start its aircraft afresh at each change of clock. While
    // the stamps hold the program clock there is nothing to tell them.
    const auto offset = stamps.receiver_offset_us();
    if (!offset) {
        return;
    }
    // Never before 1970: it is at least the GPS stamp that set the offset.
    const std::int64_t us =
        *offset +
        std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    // Example: a GPS stamp of 1,728,000,000 s at steady time 500 s gives an offset of
    // 1,727,999,500 s. A frame at steady time 500.25 s then gets second 1,728,000,000 and
    // microsecond 250,000. Its timestamp_source stays a system one, although the time now follows
    // the receiver.
    stamped.receive_time.tv_sec = static_cast<std::uint32_t>(us / kMicrosecondsPerSecond);
    stamped.receive_time.tv_usec = static_cast<std::int32_t>(us % kMicrosecondsPerSecond);
}

bool SupervisorGpsTime::valid() const {
    return m_reading.gps_supervisor != nullptr && m_reading.gps_supervisor->isGPSTimeValid();
}

// Does not test the supervisor for null, so valid() has to be asked first, as stamp_receive_time()
// does.
timekeeping::GPSTimeSupervisor::TodsCheck SupervisorGpsTime::check(std::uint32_t tods) const {
    return m_reading.gps_supervisor->checkTODS(tods);
}

void SupervisorGpsTime::stop() {
    if (m_reading.gps_supervisor != nullptr) {
        m_reading.gps_supervisor->stop();
    }
}

void SupervisorGpsTime::restart() {
    auto* supervisor = m_reading.gps_supervisor;
    if (supervisor == nullptr || supervisor->started()) {
        return;
    }
    // A failed start is only logged and must not end the reader thread: frames fall back to the
    // program clock while GPS time is not valid, and run() calls this again before the next
    // connection.
    try {
        supervisor->start(m_reading.gps_device, m_reading.positioning_mode);
    } catch (const std::exception& e) {
        std::printf("[reader][e]GPS time supervisor not started again: %s\n", e.what());
    }
}

// The body of the reader thread. It owns the driver, which is destroyed when this returns; the
// objects passed by pointer or reference have to live until then.
void th_reader(kivo::sbs1tcp::ReadingContext reading, const ReceiverPolicy* policy,
               std::unique_ptr<ReceiverDriverInterface> driver, ReaderGpsTime* gps,
               const ReaderDependencies& dependencies, const ReaderOptions& options,
               const kivo::libcommon::StopSignal& stop) {
    util::util_thread_set_name("th_reader");
    if (policy == nullptr || driver == nullptr) {
        std::printf("Unsupported receiver type %u!\n",
                    static_cast<unsigned>(g_receiver_type.load()));
        std::fflush(stdout);
        dependencies.exit_process(255);
        // exit_process is supplied from outside and may come back; without the return the null
        // pointers would be dereferenced below.
        return;
    }
    Reader(reading, *policy, *driver, gps, dependencies, options, stop).run();
}

void end_process(int status) {
    // _exit() ends the process without running exit handlers or static destructors and without
    // writing out buffered output, so all output streams are flushed first.
    std::fflush(nullptr);
    ::_exit(status);
}

ReaderThread::ReaderThread(const kivo::libcommon::StopSignal& outer, Dependencies dependencies,
                           Options options)
    : m_stop(&outer), m_dependencies(std::move(dependencies)), m_options(options) {}

ReaderThread::~ReaderThread() {
    // The thread works with references to members of this object, so it has to be joined before
    // any of them is destroyed.
    stop();
}

void ReaderThread::start(const kivo::sbs1tcp::ReadingContext& reading) {
    // Stays true even after the thread's function has returned, until stop() joins it; a second
    // start() before that does nothing.
    if (m_thread.joinable()) {
        return;
    }
    m_reading = reading;
    // Created before the thread, which receives only a plain pointer to it; this object keeps it
    // alive until the join.
    m_gps = std::make_unique<SupervisorGpsTime>(m_reading);
    const ReceiverPolicy* policy = receiver_policy(g_receiver_type.load());
    // The driver is made on the caller's thread. An unknown receiver type gives a null policy and
    // a null driver, which th_reader() reports.
    auto driver = policy != nullptr ? policy->make(m_stop, *m_dependencies.clock) : nullptr;
    // The lambda is mutable because it moves the driver out of its own capture into th_reader().
    m_thread = std::jthread([this, policy, driver = std::move(driver)]() mutable {
        th_reader(m_reading, policy, std::move(driver), m_gps.get(), m_dependencies, m_options,
                  m_stop);
    });
}

void ReaderThread::stop() {
    // Requested before the join, since the reader's loops end on this signal and the join would
    // otherwise wait for them without end. Calling stop() again is fine: the thread is then no
    // longer joinable.
    m_stop.request();
    if (m_thread.joinable()) {
        m_thread.join();
    }
}

}  // namespace kivo::decoder
