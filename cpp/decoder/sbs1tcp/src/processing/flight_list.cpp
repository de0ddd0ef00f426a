// Builds the web interface's list of recently heard aircraft.

#include <sbs1tcp/processing/flight_list.h>

#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <libcommon/monitor.h>

namespace kivo::decoder {

namespace {

namespace bit = kivo::libdecode::aircraft_bit;
using kivo::libdecode::sAircraft;

constexpr std::int64_t kListedSeconds = 60;
constexpr std::int32_t kGroundAltitudeFt = 2125;
constexpr std::uint16_t kGroundSpeedKt = 100;

// Judges by altitude and speed alone and does not look at the record's own on_ground field. An
// unknown speed comes in as 0 and passes, so a positioned aircraft at 2000 ft without a speed
// counts as on the ground.
bool likely_on_ground(const sAircraft& aircraft, std::uint16_t ground_speed) {
    return (aircraft.valid & bit::mask(bit::position)) != 0 &&
           aircraft.altitude <= kGroundAltitudeFt && ground_speed <= kGroundSpeedKt;
}

void append_entry(std::string& out, const sAircraft& aircraft, bool first) {
    const auto* speed = aircraft.ground_speed_history.newest();
    const auto* squawk = aircraft.squawk_history.newest();
    const auto ground_speed = static_cast<std::uint16_t>(speed != nullptr ? speed->value : 0);
    // The mask keeps three bits of each hex digit, so the code always prints as four octal digits;
    // an unknown squawk shows as 0000.
    const auto code = static_cast<std::uint16_t>(squawk != nullptr ? squawk->value : 0) & 0x7777;
    // The vertical rate goes out with its lowest bit cleared, as the page has always had it.
    const int vertical_rate = aircraft.vertical_rate & ~1;
    fmt::format_to(std::back_inserter(out),
                   "{}\"{:06x}\":[\"{:06x}\",{:.4},{:.4},{},{},{},\"{:04x}\",0,\"\",\"\",{},\"\","
                   "\"\",\"\",{},{},\"",
                   first ? "" : ",", aircraft.address, aircraft.address, aircraft.lat, aircraft.lon,
                   aircraft.track, aircraft.altitude, ground_speed, code,
                   aircraft.last_message_time.tv_sec, likely_on_ground(aircraft, ground_speed),
                   vertical_rate);
    // The format above ends inside an open quote. The callsign goes in escaped, as a quote in it
    // would end the string early, and the next line closes it.
    append_json_string_content(out, aircraft.callsign);
    out += "\"]";
}

}  // namespace

void append_json_string_content(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte >= 0x7f) {
            // Bytes beyond ASCII as the code points of the same value, so the text stays valid
            // UTF-8 whatever the radio sent.
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", byte);
        } else {
            out += c;
        }
    }
}

// Walks the table without locking, so the caller must hold the lock, and now must come from the
// clock that stamps last_message_time. A record exactly 60 seconds old is still listed.
std::string flight_list_text(const AircraftMap& table, std::int64_t now) {
    const std::int64_t cut_off = now - kListedSeconds;
    // The object is wrapped in a function call so that a page can load it as a script; an empty
    // table gives "kivo_callback({});".
    std::string out = "kivo_callback({";
    bool first = true;
    for (const auto& [address, aircraft] : table) {
        if (aircraft.last_message_time.tv_sec >= cut_off) {
            append_entry(out, aircraft, first);
            first = false;
        }
    }
    out += "});";
    return out;
}

std::string master_gen_json(const AircraftMap& table, AircraftTableLock& lock, std::int64_t now) {
    std::string text;
    {
        // The lock covers only the building of the text and is released before the monitor is
        // called.
        const std::shared_lock held(lock);
        text = flight_list_text(table, now);
    }
    // The published time is the list's cut-off, 60 seconds before now.
    Monitor::instance().impl.set("last_json_utc", now - kListedSeconds);
    return text;
}

std::string master_gen_json(std::int64_t now) {
    return master_gen_json(g_ac_map, g_ac_map_mtx, now);
}

}  // namespace kivo::decoder
