// Turns changed aircraft records into BaseStation lines for that server's clients.

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <libdecode/aircraft.h>
#include <sbs1tcp/servers/listen_params.h>

namespace kivo::decoder {

// SBS-1 BaseStation lines of changed aircraft records, for the BaseStation server's clients.
// Keeps each record's BaseStation id and the valid mask last reported in the record itself.
// One thread only (the processing thread).
//
// Lines are gathered and go to each client in one send when flush() is called (at the end of
// a processing pass), or earlier once kBatchBytes have gathered.
class BaseStationOutput {
public:
    // The kind of the lines that tell clients an aircraft is gone.
    static constexpr unsigned char kRemoval = 255;
    // Half a client's default backlog limit, so one batch never drops a client that reads.
    static constexpr std::size_t kBatchBytes = 32 * 1024;

    explicit BaseStationOutput(sListenParams& server) : m_server(server) {}

    // The lines for one record after a frame of downlink format `kind`, or the removal lines
    // for kind kRemoval. No line is made, and the record is left as it is, while the server
    // has no client or the record's time has no local time.
    void send(kivo::libdecode::sAircraft& aircraft, unsigned char kind);
    // Sends the gathered lines to the clients.
    void flush();

    // The id the next newly reported aircraft gets (ids start at 1 and are never reused).
    std::uint32_t next_id() const { return m_next_id; }

private:
    // "YYYY/MM/DD,HH:MM:SS." in local time; empty when the time has no local time.
    std::string_view local_second(std::int64_t unix_seconds);

    sListenParams& m_server;
    std::uint32_t m_next_id = 1;
    std::string m_batch;
    std::optional<std::int64_t> m_second;  // the second m_second_text shows
    std::string m_second_text;
};

}  // namespace kivo::decoder
