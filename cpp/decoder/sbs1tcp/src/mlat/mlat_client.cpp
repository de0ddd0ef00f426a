// The MLAT client's shared state and the entry points other threads call.

#include <sbs1tcp/mlat/mlat_client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include <libcommon/options.h>
#include <libcommon/util_text.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

cprotocol g_mlat_cp;

std::atomic<bool> g_mlat_permitted{false};
std::atomic<bool> g_mlat_info_received{false};
std::atomic<bool> g_mlat_ready{false};
std::atomic<bool> g_mlat_enable_adsb_verify{false};
std::atomic<unsigned> g_mlat_reduce_flow{0};
std::atomic<std::uint32_t> g_mlat_preferred_timesync{0};
std::atomic<eMLATcompatibility> g_mlat_receiver_compatibility{eMLATcompatibility::Unknown};
std::atomic<bool> g_mlat_is_time_valid{false};
std::atomic<bool> g_mlat_gps_time{false};
// Holds kNoUtcDay until the GPS listener has seen a first valid time.
std::atomic<std::int64_t> g_mlat_utc_day{kNoUtcDay};
std::atomic<std::int64_t> g_mlat_utc_timestamp{0};
std::atomic<std::int32_t> g_mlat_tods_gps{0};
// Nanoseconds of the steady clock, not of UTC, so it compares only with other steady clock
// readings.
std::atomic<std::int64_t> g_mlat_last_time_update{0};
std::atomic<std::uint32_t> g_mlat_data_sent{0};
mlat::ApprovedAircraftList g_approved_acc_map;

namespace {

// Six pairs of hex digits and five separators: 6 * 2 + 5 = 17 characters, without a terminator.
constexpr std::size_t kMacLength = 17;
constexpr const char* kZeroMac = "00:00:00:00:00:00";
constexpr const char* kInterfaceAddress = "/sys/class/net/eth0/address";

// How much of a refused name a log line shows.
constexpr std::size_t kShownNameBytes = 253;

// strnlen stops at the limit, so longer text is shortened by bytes and may lose part of a
// multi-byte character.
std::string cut(const char* text, std::size_t limit) {
    return std::string(text, strnlen(text, limit));
}

// The option wins over every feed configuration; a configuration without a usable port keeps
// the one in use.
std::uint16_t configured_port(const cjsonnode& node, std::uint16_t current) {
    if (libcommon_impl::lc_arg_is_set("mlat-server-port", true)) {
        return libcommon_impl::lc_arg_numeric<std::uint16_t>("mlat-server-port", current);
    }
    const cjsonnode* port = node.single_child("server-port");
    if (port == nullptr || port->value == nullptr) {
        return current;
    }
    const unsigned long value = std::strtoul(port->value.get(), nullptr, 10);
    // Zero, text without leading digits and numbers above 65535 all keep the current port: "70000"
    // changes nothing, while "30005" is taken. The check comes before the cast, which would
    // otherwise wrap 70000 to 4464.
    return value > 0 && value <= 0xFFFF ? static_cast<std::uint16_t>(value) : current;
}

}  // namespace

MlatClient::MlatClient(MlatClientDependencies dependencies)
    : m_dependencies(std::move(dependencies)) {}

// Returns a copy made under the lock, so the caller reads one consistent set while another thread
// replaces the settings.
MlatServerSettings MlatClient::server_settings() const {
    const std::lock_guard lock(m_settings_mutex);
    return m_settings;
}

void MlatClient::set_server_settings(const MlatServerSettings& settings) {
    const std::lock_guard lock(m_settings_mutex);
    m_settings = settings;
}

// Permission has to be given outright: a missing node, a missing `enabled` or a value other than 1
// is a refusal. A feed reported as mobile is refused even when enabled; without that callback the
// question is not asked.
bool MlatClient::refused(const cjsonnode* node) const {
    if (node == nullptr) {
        return true;
    }
    const cjsonnode* enabled = node->single_child("enabled");
    if (enabled == nullptr || enabled->value == nullptr ||
        std::strtol(enabled->value.get(), nullptr, 10) != 1) {
        return true;
    }
    return m_dependencies.feed_is_mobile && m_dependencies.feed_is_mobile();
}

std::optional<kivo::libdecode::sReferencePosition> MlatClient::reference_position() const {
    if (!m_dependencies.reference_position) {
        return std::nullopt;
    }
    return m_dependencies.reference_position();
}

// The callback keeps `this`, so the builder must not be used after the client is gone.
mlat::BatchBuilder MlatClient::make_batch_builder() {
    return mlat::BatchBuilder([this](sPacket& batch) { queue_batch(batch); });
}

void MlatClient::queue_batch(sPacket& batch) {
    // The batch goes in under the session its frames were gathered in, not the current one. If the
    // link closed or reopened meanwhile, the queue refuses the batch and counts it as lost.
    m_queue.push(batch, m_batch_session, clock().steady_now());
    m_link.wake();
}

void MlatClient::take(const FrameChange& change) {
    // Before the registration no frame is for the server, so the builder is not even asked;
    // relaxed, as a frame either side of it changes nothing.
    if (!g_mlat_ready.load(std::memory_order_relaxed)) {
        return;
    }
    push_message(change.aircraft, change.frame,
                 {.program = change.loop_time, .table = change.table_time});
}

// Frames enter the batch builder here, and full batches come back out through queue_batch. The
// session is compared before the push, so one batch does not mix frames of two sessions.
void MlatClient::push_message(const kivo::libdecode::sAircraft& record,
                              const kivo::libdecode::ModeSMessage& frame, mlat::PushTimes times) {
    // Frames gathered in a session that has ended go nowhere, not into the next one.
    if (const std::uint64_t session = m_queue.session(); session != m_batch_session) {
        m_batch_builder.discard();
        m_batch_session = session;
    }
    // The flags are read anew for each frame, so a change made by another thread takes effect from
    // the next frame on, without a restart of the builder.
    const mlat::PushSettings settings{.ready = g_mlat_ready.load(),
                                      .without_gps = g_mlat_without_gps.load(),
                                      .adsb_verify = g_mlat_enable_adsb_verify.load(),
                                      .reduce_flow = g_mlat_reduce_flow.load()};
    m_batch_builder.push(record, frame, times, clock().steady_now(), settings, m_approved_pass);
}

// Releases the m_approved_pass that push_message hands to the builder with each frame; the caller
// marks the end of a pass with it.
void MlatClient::end_pass() {
    m_approved_pass.release();
}

// Tries the `hwaddr` option, then the address of eth0, then the all-zero text, so the caller gets
// a non-empty address unless the option itself is empty. The option's text is only cut to length,
// not checked for form.
std::string read_mac_addr() {
    if (libcommon_impl::lc_arg_is_set("hwaddr", true)) {
        return cut(libcommon_impl::lc_arg("hwaddr", ""), kMacLength);
    }
    if (std::FILE* f = std::fopen(kInterfaceAddress, "re")) {
        char text[kMacLength + 1] = {};
        const std::size_t n = std::fread(text, 1, kMacLength, f);
        std::fclose(f);
        // A short read counts as no address, so a partial one is not sent to the server. The line
        // break that follows in the file is left unread.
        if (n == kMacLength) {
            return std::string(text, kMacLength);
        }
    }
    return kZeroMac;
}

// Takes over a feed configuration. A refusal withdraws the permission but leaves the stored
// settings alone. In both cases g_mlat_info_received is set last, so a thread that waits for it
// finds the permission already decided.
void MlatClient::configure(cjsonnode* node) {
    if (refused(node)) {
        g_mlat_permitted = false;
        g_mlat_info_received = true;
        return;
    }
    // Works on a copy and stores it in one go below, so other threads do not see a new host with
    // an old port. Fields that are refused keep their value from this copy.
    MlatServerSettings s = server_settings();
    s.mac = read_mac_addr();
    if (libcommon_impl::lc_arg_is_set("mlat-server", true)) {
        s.host = cut(libcommon_impl::lc_arg("mlat-server", ""), mlat::kHostSize - 1);
    } else if (const char* server = node->node_text("server");
               *server == '\0' || util::is_host_name_or_address(server)) {
        // An empty name passes too and clears the host. The limit leaves one byte for a terminator
        // in a field of kHostSize bytes.
        s.host = cut(server, mlat::kHostSize - 1);
    } else {
        // A name that could not be one (a line break, a blank) would forge log lines and never
        // resolve: the server in use stays.
        std::printf("[mlat][w]Server name refused: %s\n",
                    util::escape_control_chars(cut(server, kShownNameBytes)).c_str());
    }
    s.port = configured_port(*node, s.port);
    s.mode = cut(node->node_text("mode"), 3);
    // 31 bytes plus a terminator fill the 32-byte nickname field of the registration packet.
    s.nickname = util::utf8_prefix(node->node_text("alias"), 31);
    set_server_settings(s);
    g_mlat_permitted = true;
    const char* reduce = node->node_text("reduce-flow");
    // Base 0 also accepts hex and octal notation. Only the low four bits count: "0x1F" gives 15,
    // "16" gives 0, and an empty text gives 0.
    g_mlat_reduce_flow = static_cast<unsigned>(std::strtoul(reduce, nullptr, 0) & 0xF);
    g_mlat_info_received = true;
}

void mlat_mark_receiver_compatibility(eMLATcompatibility compatibility) {
    g_mlat_receiver_compatibility = compatibility;
}

std::int64_t mlat_get_utc_day() {
    return g_mlat_utc_day.load();
}

// Turns a GPS time into the UTC values the MLAT code shares. It needs both a valid time and a
// valid position; the coordinates are fetched only for that test and then dropped.
void mlat_gps_time_listener(const kivo::positioning::PositioningDecoderBase& decoder, const tm& utc,
                            std::chrono::steady_clock::time_point now) {
    double lat = 0;
    double lon = 0;
    double alt = 0;
    if (!decoder.is_time_valid() || !decoder.get_position_if_valid(lat, lon, alt)) {
        // Only the flags fall. Day, second and timestamp keep their last values, so readers must
        // look at the flags first.
        g_mlat_is_time_valid = false;
        g_mlat_gps_time = false;
        return;
    }
    // timegm may normalise the structure it is given, and the caller's is const.
    tm copy = utc;
    const std::int64_t t = timegm(&copy);
    // Whole days since 1970; the remainder below is the second of the day. For t = 1000000000 that
    // is day 11574 and second 6400.
    g_mlat_utc_day = t / 86400;
    g_mlat_utc_timestamp = t;
    g_mlat_tods_gps = static_cast<std::int32_t>(t % 86400);
    g_mlat_last_time_update =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // The flags go up after the values, so a reader that sees the first valid time also finds its
    // day and second filled in.
    g_mlat_is_time_valid = true;
    g_mlat_gps_time = true;
}

// Replacing the builder drops the frames it had gathered. Taking over the queue's current session
// keeps the next push_message from seeing a change of session where there was none.
void MlatClient::reset() {
    set_server_settings({});
    m_batch_builder = make_batch_builder();
    m_batch_session = m_queue.session();
}

void ResetMlatClientForTest() {
    // Lowered first, so take() stops passing frames on before the connection and the other state
    // are cleared.
    g_mlat_ready = false;
    g_mlat_cp.disconnect();
    g_mlat_cp.setSessionId(0);
    g_mlat_permitted = false;
    g_mlat_info_received = false;
    g_mlat_enable_adsb_verify = false;
    g_mlat_reduce_flow = 0;
    g_mlat_preferred_timesync = 0;
    g_mlat_receiver_compatibility = eMLATcompatibility::Unknown;
    g_mlat_is_time_valid = false;
    g_mlat_gps_time = false;
    g_mlat_utc_day = kNoUtcDay;
    g_mlat_utc_timestamp = 0;
    g_mlat_tods_gps = 0;
    g_mlat_last_time_update = 0;
    g_mlat_data_sent = 0;
    g_approved_acc_map.clear();
}

// Sets the two flags only; day, second and update time stay as they were.
void SetMlatGpsTimeForTest(bool valid) {
    g_mlat_is_time_valid = valid;
    g_mlat_gps_time = valid;
}

}  // namespace kivo::decoder
