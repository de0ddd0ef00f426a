// The recently heard aircraft as JSONP for the web interface's page.

#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <sbs1tcp/processing/aircraft_table.h>

// The flight list: the aircraft heard in the last minute as JSONP text for the web page, a
// call of kivo_callback with one object that maps each address to an array the page reads by
// position.
namespace kivo::decoder {

// The list of the records heard at or after now - 60 s; the caller holds the table's lock.
// `now` is program-clock seconds.
std::string flight_list_text(const AircraftMap& table, std::int64_t now);

// flight_list_text of the table under its read lock; sets the status key last_json_utc to the
// list's cut-off.
std::string master_gen_json(const AircraftMap& table, AircraftTableLock& lock, std::int64_t now);
// The same of g_ac_map.
std::string master_gen_json(std::int64_t now);

// The text as the inside of a JSON string. Radio-derived text is the sender's choice, so every
// quote, backslash, control character and byte outside printable ASCII is escaped.
void append_json_string_content(std::string& out, std::string_view text);

}  // namespace kivo::decoder
