// The MLAT session: registration, aircraft lists, time references, pings, server switches.

#include <sbs1tcp/mlat/mlat_thread.h>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <libcommon/util_calendar.h>
#include <libcommon/util_text.h>
#include <libcommon/util_thread.h>
#include <sbs1tcp/mlat/mlat_client.h>
#include <sbs1tcp/mlat/mlat_link.h>
#include <sbs1tcp/mlat/mlat_messages.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/reader/table_time.h>
#include <sbs1tcp/settings/receiver_globals.h>
#include <timekeeping/gps_time_supervisor.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

namespace {

using Clock = kivo::libcommon::Clock::Steady;
using kivo::positioning::PositioningDecoderBase;
using std::chrono::milliseconds;

// Negative, so callers that test for a result above 0 take it as no packet, and distinct from the
// -2 and -3 that receive handles.
constexpr int kSwitchArrived = -100;  // a receive ended for the server's switch instruction
// Each step adds 5 seconds to the reconnect delay, so the delay stops growing at 60 seconds.
constexpr unsigned kMaxBackoffSteps = 12;
constexpr std::uint32_t kRequestedReferences = 255;
constexpr std::uint32_t kOfferedReferences = 40;

void status(const char* key, const std::string& value) {
    Monitor::instance().impl.set(key, value);
}

template <typename V>
void status(const char* key, const V& value) {
    Monitor::instance().impl.set(key, value);
}

const char* yes_no(bool v) {
    return v ? "true" : "false";
}

struct TemporaryServer {
    std::string host;
    std::uint16_t port = 0;
    Clock::time_point expiry;
};

// One run of the MLAT thread.
class MlatRun {
public:
    // Context, stop signal, clock and client are kept as references and must outlive the run.
    // m_link is taken from m_client, so m_client has to stay declared before it.
    MlatRun(const kivo::sbs1tcp::MLATContext& context, const kivo::libcommon::StopSignal& stop,
            const MlatThreadDependencies& dependencies)
        : m_context(context),
          m_stop(stop),
          m_clock(*dependencies.clock),
          m_stamps(dependencies.stamp_clock),
          m_send_buffer(dependencies.send_buffer_bytes),
          m_client(*dependencies.client),
          m_link(m_client.link()) {}

    void run();

private:
    // Durations in the thread's seconds.
    milliseconds seconds(std::int64_t n) const { return m_clock.seconds(n); }
    std::int64_t program_now() const { return m_clock.program_seconds(); }
    // The clock the positions are stamped on, read on this thread's own clocks.
    std::int64_t table_now() const { return table_seconds(m_stamps, now(), program_now()); }
    Clock::time_point now() const { return m_clock.steady_now(); }
    // A deadline already passed gives zero, never a negative wait.
    milliseconds until(Clock::time_point deadline) const {
        return std::max(milliseconds{0},
                        std::chrono::duration_cast<milliseconds>(deadline - now()));
    }
    // True once the stop is requested.
    bool pause(std::int64_t n) const { return m_stop.wait_for(seconds(n)); }
    bool with_gps() const { return !g_mlat_without_gps.load(); }

    bool start();
    std::shared_ptr<PositioningDecoderBase> current_decoder() const;
    void listen_to(const std::shared_ptr<PositioningDecoderBase>& decoder);
    void stop_listening();
    // False when the turn ends here.
    bool gps_turn();
    bool connect();
    bool register_station();
    // The result becomes g_mlat_ready: true while the session stands, false once the link has been
    // dropped.
    bool registered_work();
    bool exchange_lists();
    void exchange_time_references();
    bool ping();
    void finish(bool refused);

    // The next packet from the server within `limit`, other than its notices: the timestamp
    // error is printed and a switch kept wherever they arrive. kSwitchArrived ends the wait
    // for a switch while registered.
    int receive(sPacket& packet, milliseconds limit);
    bool follow_switch();
    // Clears g_mlat_ready and makes the link's writer let go of the descriptor before it
    // closes, so no batch goes to a descriptor that is closed or reused, nor to the next session.
    void drop_link();
    // The endpoint just connected, handed to the link's writer.
    void open_link();
    bool terminate_connection();

    const kivo::sbs1tcp::MLATContext& m_context;
    const kivo::libcommon::StopSignal& m_stop;
    const DaemonClock& m_clock;
    const StampClock* m_stamps;
    int m_send_buffer = 0;
    MlatClient& m_client;
    mlat::LinkWriter& m_link;

    bool m_force_volunteer = false;
    bool m_force_timesync = false;
    // Gates connecting. With GPS it follows the fix; without GPS it is set once, when the
    // configuration arrives.
    bool m_gps_ready = false;
    bool m_registered = false;
    bool m_config_seen = false;
    bool m_time_sync = false;
    bool m_udp_tried = false;
    // Set by receive when the peer is gone and cleared by the next connect. It keeps the loss
    // visible to callers that look only at whether a packet came.
    bool m_link_lost = false;
    unsigned m_attempts = 0;
    unsigned m_ping_errors = 0;
    // The default time point lies in the past, so the first connection attempt and the first
    // statistics are due at once.
    Clock::time_point m_next_connect{};
    Clock::time_point m_next_stats{};
    Clock::time_point m_next_upload{};
    Clock::time_point m_next_ping{};
    Clock::time_point m_next_time_reference{};
    std::optional<Clock::time_point> m_last_gps_status;
    // Also moved forward when the missing-fix warning is due, so it limits how often that warning
    // repeats and is not strictly the time of a fix.
    std::optional<Clock::time_point> m_last_good_fix;
    std::uint32_t m_stats_sent = 0;
    Clock::time_point m_stats_at{};
    std::optional<TemporaryServer> m_temporary;
    // A switch that arrives during registration waits here until the first registered_work.
    std::optional<mlat::ServerSwitch> m_pending_switch;
    double m_lat = 0;
    double m_lon = 0;
    double m_alt = 0;

    // Remembers which decoder holds the listener without keeping that decoder alive.
    std::weak_ptr<PositioningDecoderBase> m_listened;
    PositioningDecoderBase::ListenerId m_listener = 0;
};

// The supervisor's decoder takes precedence and may be replaced or missing from one turn to the
// next, so callers ask again each time and must expect null.
std::shared_ptr<PositioningDecoderBase> MlatRun::current_decoder() const {
    if (m_context.gps_supervisor != nullptr) {
        return m_context.gps_supervisor->decoder();
    }
    return m_context.positioning_decoder;
}

// Can be called on every turn: the decoder already listened to is left alone, and a new one first
// loses its predecessor's listener. Null changes nothing.
void MlatRun::listen_to(const std::shared_ptr<PositioningDecoderBase>& decoder) {
    if (decoder == nullptr || decoder == m_listened.lock()) {
        return;
    }
    stop_listening();
    // Weak: the decoder owns its listeners.
    std::weak_ptr<PositioningDecoderBase> weak = decoder;
    // The callback holds a pointer to the clock itself, not to this object. The listener therefore
    // has to be removed before the clock ends, which is why run calls stop_listening on both of
    // its ways out.
    m_listener = decoder->add_time_listener([weak, clock = &m_clock](tm* utc) {
        if (const auto d = weak.lock(); d != nullptr && utc != nullptr) {
            mlat_gps_time_listener(*d, *utc, clock->steady_now());
        }
    });
    m_listened = decoder;
}

void MlatRun::stop_listening() {
    if (const auto d = m_listened.lock()) {
        d->remove_time_listener(m_listener);
    }
    m_listened.reset();
}

// Reads the options, attaches the GPS listener and waits until the receiver's timestamp format is
// known. On false the run ends without entering its loop.
bool MlatRun::start() {
    m_force_volunteer = libcommon_impl::lc_arg_is_set("force-volunteer-mlat", true);
    m_force_timesync = libcommon_impl::lc_arg_is_set("mlat-force-timesync", true);
    // Taken before the wait for the receiver, so after a long wait the first list upload and the
    // first ping are already due.
    const Clock::time_point start = now();
    // Only a port the option names: a feed configuration may have come first.
    if (libcommon_impl::lc_arg_is_set("mlat-server-port", true)) {
        MlatServerSettings settings = m_client.server_settings();
        settings.port =
            libcommon_impl::lc_arg_numeric<std::uint16_t>("mlat-server-port", kDefaultMlatPort);
        m_client.set_server_settings(settings);
    }
    const char* preferred = libcommon_impl::lc_arg("mlat-ts-ac", "0");
    // Read as hexadecimal and cut to 24 bits; text that is no number gives 0.
    g_mlat_preferred_timesync = static_cast<std::uint32_t>(
        std::strtoul(preferred != nullptr ? preferred : "0", nullptr, 16) & 0xFFFFFFu);

    status("mlat-started", "YES");
    status("mlat-ok", "NO");
    util::util_thread_set_name("mlat_thread_main");
    if (with_gps()) {
        const auto decoder = current_decoder();
        if (decoder == nullptr) {
            status("mlat_problem", "no-positioning-driver");
            status("mlat-started", "FINISHED");
            return false;
        }
        listen_to(decoder);
    }
    std::printf("[mlat][i]Waiting for MLAT configuration\n");
    status("mlat_problem", "no-config");
    // A receiver that never reports its timestamps must not hold up the stop.
    while (g_mlat_receiver_compatibility.load() == eMLATcompatibility::Unknown) {
        if (pause(1)) {
            status("mlat-started", "FINISHED");
            return false;
        }
    }
    if (g_mlat_receiver_compatibility.load() == eMLATcompatibility::Incompatible) {
        status("mlat_problem", "rx-incompatible");
        status("mlat-started", "FINISHED");
        std::printf("[mlat][e]Receiver not compatible with MLAT, timestamps in wrong format!");
        std::fflush(stdout);
        return false;
    }
    m_next_upload = start + seconds(10);
    m_next_ping = start + seconds(20);
    m_stats_at = start;
    // Restarts the time-out of gps_turn, so the wait above does not count as a missing time
    // update.
    g_mlat_last_time_update =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now().time_since_epoch()).count();
    return true;
}

// One round of GPS supervision, at least a second long when it completes, which also paces the
// main loop. It stores the position for the registration and decides m_gps_ready.
bool MlatRun::gps_turn() {
    const auto decoder = current_decoder();
    listen_to(decoder);
    if (decoder == nullptr) {
        pause(5);  // the reader is bringing GPS back
        return false;
    }
    const auto driver = decoder->driver();
    const bool dummy =
        dynamic_cast<kivo::positioning::JetvisionPositioningDummyDriver*>(driver.get()) != nullptr;
    // The dummy driver and a missing driver are exempt from the connection check.
    if (driver != nullptr && !dummy && !driver->is_connected()) {
        pause(5);
        return false;
    }
    if (pause(1)) {
        return false;
    }
    const auto now = this->now();
    const Clock::time_point last_update{std::chrono::nanoseconds(g_mlat_last_time_update.load())};
    const bool valid = g_mlat_is_time_valid.load();
    // Once the time was valid, 30 seconds without an update are enough to withdraw it; before
    // that, the receiver gets 120 seconds for its first one.
    if (now - last_update >= seconds(valid ? 30 : 120)) {
        g_mlat_is_time_valid = false;
        m_gps_ready = false;
        std::printf("[gps][e]No time update for 30/120 seconds or more, mlat paused!\n");
        // Starts a new waiting period, otherwise the message would be printed on every turn.
        g_mlat_last_time_update =
            std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
        return false;
    }
    if (!m_last_gps_status || now - *m_last_gps_status > seconds(30)) {
        status("gps-status", decoder->get_status_as_string(';'));
        m_last_gps_status = now;
    }
    double lat = 0;
    double lon = 0;
    double alt = 0;
    // A position alone is not enough, the time has to be valid as well. The log line appears only
    // on the change to ready, while the status values are refreshed each turn.
    if (decoder->get_position_if_valid(lat, lon, alt) && decoder->is_time_valid()) {
        m_lat = lat;
        m_lon = lon;
        m_alt = alt;
        if (!m_gps_ready) {
            std::printf("[gps][i]New position: %4.2f,%4.2f,%4.1f,%s\n", lat, lon, alt,
                        decoder->get_time_as_string().c_str());
            status("mlat_problem", "trying-to-connect");
        }
        const std::int64_t stamp = program_now();
        status("gps-latitude", lat);
        status("gps-longitude", lon);
        status("gps-altitude", alt);
        status("gps-last-update", stamp);
        status("gps-last-update_s", util::utc_date_time_text(stamp));
        status("gps-antenna-connected", decoder->antenna_present() ? 1 : 0);
        status("gps-antenna-shorted", decoder->antenna_shorted() ? 1 : 0);
        m_last_good_fix = now;
        m_gps_ready = true;
    } else if (m_gps_ready) {
        std::printf("[gps][w]Position invalid\n");
        status("mlat_problem", "gps-invalid-position");
        // Makes run drop the link in this same turn, and a later fix connects and registers anew.
        m_gps_ready = false;
    } else if (!m_last_good_fix || now - *m_last_good_fix > seconds(120)) {
        // Without any fix so far this warning is left out, but the antenna is still checked at
        // once.
        if (m_last_good_fix) {
            std::printf("[gps][w]No GPS fix/time for more than 120 seconds\n");
        }
        if (!decoder->antenna_present()) {
            std::printf("[gps][e]GPS antenna disconnected\n");
        }
        if (decoder->antenna_shorted()) {
            std::printf("[gps][e]GPS antenna/input shorted\n");
        }
        m_last_good_fix = now;
    }
    return true;
}

// Each turn waits about a second, by gps_turn or by a plain pause, then checks the configuration
// and the permission, and finally either connects or does the work of the standing session. A
// withdrawn permission ends the loop, and finish closes the link on every way out of it.
void MlatRun::run() {
    if (!start()) {
        stop_listening();
        return;
    }
    bool refused = false;
    while (!m_stop.requested()) {
        if (!with_gps()) {
            // Checked on each turn, since the receiver's format may prove incompatible after start
            // has accepted it.
            if (g_mlat_receiver_compatibility.load() == eMLATcompatibility::Incompatible) {
                std::printf(
                    "[mlat][e]Receiver not compatible with MLAT, timestamps in wrong format!");
                std::fflush(stdout);
                // Not registered means not connected: no frame of this receiver goes out.
                drop_link();
                m_registered = false;
                pause(1);
                continue;
            }
            if (pause(1)) {
                break;
            }
        } else if (!gps_turn()) {
            continue;
        }
        if (!g_mlat_info_received.load()) {
            continue;
        }
        // The announcements belong to the first turn with a configuration. Later turns check only
        // whether the permission still holds.
        if (!m_config_seen) {
            if (!g_mlat_permitted.load()) {
                refused = true;
                break;
            }
            std::printf("[mlat][i]MLAT configuration received, service %s\n", "ENABLED");
            if (!with_gps()) {
                // No gps_turn runs in this mode, so nothing else would set the flag.
                m_gps_ready = true;
                if (const auto reference = m_client.reference_position()) {
                    m_lat = reference->lat;
                    m_lon = reference->lon;
                    m_alt = reference->alt;
                }
                std::printf(
                    "[mlat][i]Starting MLAT with preconfigured position: %4.2f,%4.2f,%4.1f\n",
                    m_lat, m_lon, m_alt);
            }
            if (const unsigned r = g_mlat_reduce_flow.load(); r != 0) {
                std::printf("[mlat][i]MLAT bandwidth reduction active, level %u\n", r);
            }
            if (with_gps()) {
                std::printf("[mlat][i]Waiting for GPS fix and time\n");
                status("mlat_problem", "waiting-for-gps");
            }
        } else if (!g_mlat_permitted.load()) {
            refused = true;
            break;
        }
        // Link and registration go together: a session must not outlive the position it was
        // registered with. m_config_seen is set here too because the continue skips the assignment
        // at the end of the turn.
        if (!m_gps_ready) {
            drop_link();
            m_registered = false;
            m_config_seen = true;
            continue;
        }
        const bool ready = m_registered ? registered_work() : connect();
        g_mlat_ready = ready;
        m_config_seen = true;
        std::fflush(stdout);
    }
    finish(refused);
}

void MlatRun::finish(bool refused) {
    if (refused) {
        status("mlat-ok", "NOT-PERMITTED");
        status("mlat_problem", "mlat-disabled");
    }
    status("mlat-started", "FINISHED");
    drop_link();
    stop_listening();
    std::fflush(stdout);
}

// Also called when no link is open, for instance on every turn without a fix.
void MlatRun::drop_link() {
    g_mlat_ready = false;
    m_link.close();
    g_mlat_cp.disconnect();
}

void MlatRun::open_link() {
    // Applies to TCP only, and before the writer gets the descriptor, so the first packet already
    // goes through a buffer of this size.
    if (m_send_buffer > 0 && !g_mlat_cp.isUDP()) {
        ::setsockopt(g_mlat_cp.descriptor(), SOL_SOCKET, SO_SNDBUF, &m_send_buffer,
                     sizeof m_send_buffer);
    }
    m_link.open(g_mlat_cp.descriptor(), g_mlat_cp.isUDP(), g_mlat_cp.remoteAddress(),
                g_mlat_cp.sessionId());
}

// The limit covers the whole call: the time left is worked out again for each packet, so a run of
// notices cannot stretch the wait. Above 0 means a packet for the caller; 0 or less means none.
int MlatRun::receive(sPacket& packet, milliseconds limit) {
    const auto deadline = now() + limit;
    for (;;) {
        const auto left = until(deadline);
        const int rc = g_mlat_cp.recvFromPeer(&packet, left);
        if (rc == -3) {
            m_link_lost = true;
        }
        // With no time left the -2 is returned, which ends the loop.
        if (rc == -2 && left.count() > 0) {
            continue;  // not a packet: dropped
        }
        if (rc <= 0) {
            return rc;
        }
        if (const auto seconds_off = mlat::read_timestamp_error(packet)) {
            std::printf("[mlat][e]Received MLAT timestamp error: %d seconds!\n", *seconds_off);
            continue;
        }
        if (packet.type() == mlat::kTimestampError) {
            continue;  // too short to say anything
        }
        if (packet.type() == mlat::kServerSwitch) {
            if (auto s = mlat::read_server_switch(packet)) {
                m_pending_switch = std::move(*s);
                // During registration the switch is only stored and the wait goes on, so the
                // answer still expected is not lost. A later switch replaces one still pending.
                if (m_registered) {
                    return kSwitchArrived;
                }
            }
            continue;
        }
        return rc;
    }
}

// Needs a pending switch. m_next_connect is left alone; it was already past when this session
// connected, so the next turn goes to the new server without a delay. The result is false so that
// callers can pass it on as their own.
bool MlatRun::follow_switch() {
    const mlat::ServerSwitch s = std::move(*m_pending_switch);
    m_pending_switch.reset();
    m_temporary = TemporaryServer{s.host, s.port,
                                  now() + seconds(static_cast<std::int64_t>(s.validity_seconds))};
    // The name comes from the server's message.
    std::printf("[mlat][i]Received new MLAT server info, switching to %s:%u\n",
                util::escape_control_chars(s.host).c_str(), static_cast<unsigned>(s.port));
    drop_link();
    m_registered = false;
    return false;
}

// Returns false for the caller to pass on. The next turn connects again at once, since no delay is
// set here.
bool MlatRun::terminate_connection() {
    std::printf("[mlat][i]Terminating connection\n");
    drop_link();
    status("mlat_problem", "connection-broken");
    status("mlat-ok", "NO");
    m_registered = false;
    return false;
}

// One attempt, or an immediate false while the delay still runs, so the main loop keeps checking
// GPS and the permission meanwhile. True means connected and registered.
bool MlatRun::connect() {
    const auto now = this->now();
    if (now < m_next_connect) {
        return false;
    }
    MlatServerSettings settings = m_client.server_settings();
    std::string host = settings.host;
    std::uint16_t port = settings.port;
    // An expired temporary server is forgotten, and the configured one is used again.
    if (m_temporary && m_temporary->expiry >= now) {
        host = m_temporary->host;
        port = m_temporary->port;
    } else {
        m_temporary.reset();
    }
    const char* mode_option = libcommon_impl::lc_arg("mlat-mode", settings.mode.c_str());
    const std::string mode = mode_option != nullptr ? mode_option : "";
    m_link_lost = false;
    bool connected = false;
    // Any mode other than tcp, an empty one included, means UDP.
    if (mode == "tcp") {
        std::printf("[mlat][i]Connecting to tcp://%s:%u\n",
                    util::escape_control_chars(host).c_str(), unsigned{port});
        if (g_mlat_cp.connectTCP(host.c_str(), port) != 0) {
            status("mlat_problem", "tcp-firewall");
            std::printf("[mlat][e]Connection failed, errno: %d\n", g_mlat_cp.lastErrno());
        } else {
            std::printf("[mlat][i]Connected to the MLAT server\n");
            status("mlat-mode", "TCP");
            connected = true;
        }
    } else {
        std::printf("[mlat][i]Configuring UDP connection udp://%s:%u\n",
                    util::escape_control_chars(host).c_str(), unsigned{port});
        m_udp_tried = true;
        if (g_mlat_cp.connectUDP(host.c_str(), port) != 0) {
            std::printf("[mlat][e]UDP configuration failed, errno: %d\n", g_mlat_cp.lastErrno());
        } else {
            status("mlat-mode", "UDP");
            connected = true;
        }
    }
    if (connected) {
        open_link();
    }
    // A connection takes one step back before the registration is tried. After three failed
    // connections the delay is 15 seconds; if the fourth connects but fails to register, the count
    // goes from 3 to 2 and back to 3, and the delay stays at 15.
    if (connected && m_attempts > 0) {
        --m_attempts;
    }
    if (connected && register_station()) {
        return true;
    }
    ++m_attempts;
    const unsigned delay = 5 * std::min(m_attempts, kMaxBackoffSteps);
    m_next_connect = this->now() + seconds(delay);
    std::printf("[mlat][i]Next attempt in %u seconds\n", delay);
    // Also closes a link that connected but could not register, so the next attempt starts with a
    // new descriptor.
    drop_link();
    if (m_udp_tried) {
        status("mlat_problem", "udp-firewall");
    }
    status("mlat-ok", "NO");
    return false;
}

// Sends the position and the station's settings and expects two packets back: a positive result,
// then the answer with the session and the server's wishes. If either is missing, nothing of the
// new session is taken over.
bool MlatRun::register_station() {
    if (with_gps()) {
        const auto decoder = current_decoder();
        const int base = decoder != nullptr ? decoder->time_status() : 0;
        std::printf("[mlat][i]Timebase is %s\n", base == 0 ? "GPS" : "UTC");
    }
    std::printf("[mlat][i]Registering MLAT station\n");
    const MlatServerSettings settings = m_client.server_settings();
    mlat::Registration r;
    r.latitude = static_cast<float>(m_lat);
    r.longitude = static_cast<float>(m_lon);
    r.altitude = m_alt;
    r.nickname = settings.nickname;
    r.mac = settings.mac;
    // Without GPS the station registers as a volunteer in any case; exchange_time_references
    // applies the same rule.
    r.volunteer = m_force_volunteer || !with_gps();
    r.force_timesync = m_force_timesync;
    sPacket packet;
    mlat::write_registration(packet, r);
    std::optional<mlat::RegistrationAnswer> answer;
    sPacket ok;
    // The send and the first answer share these 20 seconds, while the second packet gets 20 of its
    // own.
    const auto deadline = now() + seconds(20);
    if (m_link.send(packet, seconds(20), m_stop) > 0 && receive(ok, until(deadline)) > 0 &&
        ok.type() == PT_RESULT && g_mlat_cp.isOK(&ok)) {
        sPacket second;
        if (receive(second, seconds(20)) > 0) {
            answer = mlat::read_registration_answer(second);
        }
    }
    if (!answer) {
        std::printf("[mlat][i]Registering MLAT station: FAILURE\n");
        return false;
    }
    m_time_sync = answer->time_sync;
    g_mlat_enable_adsb_verify = answer->adsb_verify;
    mark_syncable_adsb(nullptr, true);
    g_mlat_cp.setSessionId(answer->session);
    // The link's writer was opened with the session number from before the registration, so it has
    // to be given the new one as well.
    m_link.start_session(answer->session);
    status("mlat-ok", "YES");
    m_registered = true;
    std::printf("[mlat][i]Registering MLAT station: SUCCESS [TSync:%s,ADSB-VF:%s]\n",
                yes_no(answer->time_sync), yes_no(answer->adsb_verify));
    // Makes the time references due with the first list exchange, and failed pings of an earlier
    // session no longer count.
    m_next_time_reference = now();
    m_ping_errors = 0;
    return true;
}

bool MlatRun::registered_work() {
    // Catches a switch that arrived while the station was registering.
    if (m_pending_switch) {
        return follow_switch();
    }
    const auto now = this->now();
    if (now >= m_next_stats) {
        const std::uint32_t sent = g_mlat_data_sent.load();
        // Converts real time into the thread's seconds. If such a second lasts 100 ms, half a real
        // second counts as 5.
        const double elapsed = std::chrono::duration<double>(now - m_stats_at).count() *
                               (1000.0 / static_cast<double>(m_clock.second().count()));
        if (elapsed > 0) {
            // Kilobytes per second: 4096 bytes in 2 seconds give 2.0. The unsigned difference
            // stays right when the counter wraps.
            status("mlat-uplink-stats",
                   static_cast<double>(sent - m_stats_sent) / 1024.0 / elapsed);
        }
        status("mlat-time-stats", program_now());
        m_stats_sent = sent;
        m_stats_at = now;
        m_next_stats = now + seconds(1);
    }
    // On false the link is already dropped, so there is nothing left to ping.
    if (now >= m_next_upload && !exchange_lists()) {
        return false;
    }
    if (now < m_next_ping) {
        return true;
    }
    return ping();
}

bool MlatRun::exchange_lists() {
    // The list's send and the wait for the approved one share the answer's time.
    const auto deadline = now() + seconds(10);
    {
        const std::int64_t stamp = program_now();
        const auto entries = g_approved_acc_map.local_list(stamp);
        status("mlat-number-seen", entries.size());
        status("mlat-time-last-seen", stamp);
        sPacket list;
        mlat::write_local_list(list, entries);
        // The result is not looked at: a list that did not get out shows as a missing answer
        // below.
        m_link.send(list, seconds(10), m_stop);
    }
    m_next_upload = now() + seconds(5);
    sPacket packet;
    // A missing answer or another packet is no error; existing approvals simply run on until they
    // expire.
    int rc = receive(packet, until(deadline));
    if (rc > 0) {
        if (const auto approved = mlat::read_approved_list(packet)) {
            g_approved_acc_map.approve(*approved, program_now());
        }
    }
    if (rc != kSwitchArrived && !m_link_lost) {
        rc = receive(packet, seconds(1));  // the server's notices may follow
    }
    if (rc == kSwitchArrived) {
        return follow_switch();
    }
    if (m_link_lost) {
        return terminate_connection();
    }
    // The references are exchanged only if the server asked for it at registration, and only right
    // after a list exchange.
    if (m_time_sync && now() >= m_next_time_reference) {
        exchange_time_references();
        // exchange_time_references returns nothing, so a switch or a lost link during its wait is
        // picked up from the members here.
        if (m_pending_switch) {
            return follow_switch();
        }
        if (m_link_lost) {
            return terminate_connection();
        }
    }
    return true;
}

// A volunteer sends the addresses it could synchronise on and takes the server's choice; other
// stations offer measured references of their own. Every path sets the next time, so the exchange
// is not repeated on each upload.
void MlatRun::exchange_time_references() {
    sPacket packet;
    const bool volunteer = !with_gps() || m_force_volunteer;
    std::uint32_t listed = 0;
    const std::int64_t positions_now = table_now();
    if (volunteer) {
        std::array<unsigned, kRequestedReferences> addresses{};
        listed = find_syncable_adsb_aircraft(addresses.data(), kRequestedReferences, positions_now);
        mlat::write_reference_request(packet, {addresses.data(), listed});
    } else {
        std::array<mlat_message_sync_offer, kOfferedReferences> offers{};
        const TimeReferenceBasis basis{positions_now, m_lat, m_lon};
        listed = find_best_adsb_aircraft(g_mlat_preferred_timesync.load(), kOfferedReferences,
                                         offers.data(), basis);
        // With nothing to offer no packet is sent, whereas a volunteer asks even with an empty
        // list.
        if (listed == 0) {
            m_next_time_reference = now() + seconds(10);
            return;
        }
        mlat::write_reference_offers(packet, {offers.data(), listed});
    }
    const auto deadline = now() + seconds(4);
    const int sent = m_link.send(packet, seconds(4), m_stop);
    if (volunteer && sent > 0) {
        g_mlat_data_sent += static_cast<std::uint32_t>(sent);
    }
    sPacket reply;
    std::optional<mlat_message_sync_request> answer;
    if (receive(reply, until(deadline)) > 0) {
        answer = mlat::read_reference_answer(reply);
    }
    const auto now = this->now();
    if (answer) {
        std::printf(volunteer ? "[mlat][i]Received ADS-B time references AC:\n"
                              : "[mlat][i]Registered ADS-B time references AC:\n");
        for (const std::uint32_t address : answer->addresses) {
            std::printf("[mlat][i] %06X\n", address);
        }
        mark_syncable_adsb(&*answer, volunteer);
        const auto count = static_cast<std::int64_t>(answer->addresses.size());
        // The more references were named, the longer they are used: three addresses give a
        // volunteer 60 seconds and other stations 270.
        m_next_time_reference = now + seconds(10 * count + (volunteer ? 30 : 240));
        return;
    }
    if (volunteer) {
        std::printf("[mlat][i]No ADS-B time reference available (0/%u)\n", listed);
        // Without an answer a volunteer gives up the references named earlier.
        mark_syncable_adsb(nullptr, true);
    }
    m_next_time_reference = now + seconds(10);
}

// Ends the session when the temporary server has expired, otherwise checks that the server still
// answers. A single failure keeps the session and returns true.
bool MlatRun::ping() {
    const auto now = this->now();
    // Looked at only when a ping is due, so the link may outlast the validity until then.
    if (m_temporary && m_temporary->expiry < now) {
        std::printf("[mlat][i]Temporary server validity expired, disconnecting\n");
        drop_link();
        status("mlat_problem", "server-expired");
        status("mlat-ok", "NO");
        m_temporary.reset();
        m_registered = false;
        return false;
    }
    std::printf("[mlat][i]Pinging the server\n");
    std::fflush(stdout);
    // A keep-alive the link cannot take in time is as unanswered as one that got no answer.
    const milliseconds wait = g_mlat_cp.timeouts().keepalive;
    const auto deadline = now + wait;
    sPacket keepalive = g_mlat_cp.noop_stat_packet(0, 0);
    int result = m_link.send(keepalive, wait, m_stop);
    if (result > 0) {
        sPacket answer;
        const int got = receive(answer, until(deadline));
        if (got == kSwitchArrived) {
            return follow_switch();
        }
        if (got == 0) {
            errno = ETIMEDOUT;
            result = -1;  // no answer is a failed ping
        } else if (got < 0) {
            result = got;
        } else {
            const bool answered =
                (answer.type() == PT_RESULT && answer.length() >= 4) || answer.type() == PT_STATS;
            // Any other packet, or a result that is not OK, counts as a failed ping.
            result = answered && g_mlat_cp.isOK(&answer) ? 1 : -1000;
        }
    } else if (result == 0) {
        errno = ETIMEDOUT;
        result = -1;
    }
    m_next_ping = this->now() + seconds(20);
    status("mlat-time-last-ping", program_now());
    if (result < 0) {
        ++m_ping_errors;
        std::printf("[mlat][w]Could not ping MLAT server, result=%d, number of errors=%u\n", result,
                    m_ping_errors);
        std::fflush(stdout);
        // One failure may be a late or lost answer, so it takes two in a row, but a link known to
        // be lost ends at once.
        if (m_ping_errors >= 2 || m_link_lost) {
            return terminate_connection();
        }
        return true;
    }
    // Only failures in a row mean a broken link.
    m_ping_errors = 0;
    std::printf("[mlat][i]Stats %u/%u\n", g_mlat_cp.statsA(), g_mlat_cp.statsB());
    std::fflush(stdout);
    return true;
}

}  // namespace

// Prepares the shared client and link for this run, runs the session on the calling thread and
// afterwards removes what pointed into the run. dependencies must name a clock and a client, as
// both are used without a check.
void mlat_thread_main(const kivo::sbs1tcp::MLATContext& context,
                      const kivo::libcommon::StopSignal& stop,
                      const MlatThreadDependencies& dependencies) {
    const DaemonClock& clock = *dependencies.clock;
    // Lets the client's waits end on the stop. The client is global, so the pointer is taken back
    // at the end, when the signal may go away.
    g_mlat_cp.setStopSignal(&stop);
    ProtocolTimeouts timeouts;
    timeouts.keepalive = clock.seconds(20);
    timeouts.payload = clock.seconds(5);
    g_mlat_cp.setTimeouts(timeouts);
    // The server answers from the port it is sent to.
    g_mlat_cp.setCheckPeerPort(true);
    // The link's sender writes to the descriptor: only this thread closes it, once the writer
    // has let it go.
    g_mlat_cp.setKeepSocketOnPeerClose(true);
    mlat::LinkWriter& link = dependencies.client->link();
    // Set before the sender starts, so its thread does not begin with another clock. The block
    // below ends the sender before the clock is changed back.
    link.set_clock(clock);
    {
        // The batches leave on a thread of their own, so that neither the processing thread
        // nor this one, while it waits for answers, waits for the link.
        mlat::LinkSender sender(link, stop);
        sender.start();
        MlatRun(context, stop, dependencies).run();
    }
    // The clock may end with this run; a later close of the link reads the process's.
    link.set_clock(system_daemon_clock());
    g_mlat_cp.setStopSignal(nullptr);
}

// m_stop is built on the address of outer, which therefore has to outlive this object.
MlatThread::MlatThread(const kivo::libcommon::StopSignal& outer, Dependencies dependencies)
    : m_stop(&outer), m_dependencies(dependencies) {}

MlatThread::~MlatThread() {
    // The jthread's own destructor would join without requesting m_stop, and the thread takes no
    // stop token, so it could wait for a run that does not end.
    stop();
}

void MlatThread::start(const kivo::sbs1tcp::MLATContext& context) {
    // A thread that finished by itself is still joinable, so a new start takes effect only after
    // stop has joined the old one.
    if (m_thread.joinable()) {
        return;
    }
    // Withdraws the request of an earlier stop before the new thread can see it; otherwise the run
    // would end at once.
    m_stop.reset();
    // The context is copied into the thread, but the stop signal and the dependencies are used
    // through this object, which must stay in place while the thread runs.
    m_thread = std::jthread([this, context] { mlat_thread_main(context, m_stop, m_dependencies); });
}

void MlatThread::stop() {
    if (!m_thread.joinable()) {
        return;
    }
    m_stop.request();
    m_thread.join();
}

}  // namespace kivo::decoder
