// Sends the processing thread's local output where the output type selects.

#include <sbs1tcp/output/local_output.h>

#include <optional>

#include <sbs1tcp/daemon/process_control.h>
#include <sbs1tcp/output/basestation_output.h>
#include <sbs1tcp/output/decoded_text_output.h>
#include <sbs1tcp/servers/local_servers.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

std::FILE* g_outfile = nullptr;

namespace {

// The two local outputs the processing thread writes through; which one a frame goes to is
// the output type's choice.
class LocalOutput {
public:
    // Keeps only a reference: safe to make before the server's settings are.
    explicit LocalOutput(sListenParams& basestation_server) : m_basestation(basestation_server) {}

    void send_basestation(kivo::libdecode::sAircraft& aircraft, unsigned char kind) {
        m_basestation.send(aircraft, kind);
    }

    void send_decoded_text(const kivo::libdecode::sAircraft& aircraft,
                           const kivo::libdecode::ModeSMessage& frame, std::string_view date) {
        if (!m_decoded_text) {
            select_decoded_text(g_outfile != nullptr ? g_outfile : stdout);
        }
        m_decoded_text->send(aircraft, frame, date, g_mlat_time.load());
    }

    void flush() {
        m_basestation.flush();
        if (m_decoded_text) {
            m_decoded_text->flush();
        }
    }

    // A failed write ends the program in order: its output is gone.
    void select_decoded_text(std::FILE* out) {
        if (m_decoded_text) {
            m_decoded_text->flush();  // lines for the old stream go to it
        }
        m_decoded_text.emplace(out, [] { global_terminate(); });
    }

private:
    BaseStationOutput m_basestation;
    std::optional<DecodedTextOutput> m_decoded_text;
};

LocalOutput process_output(g_basestation_server_params);

}  // namespace

void acc_send_30003(kivo::libdecode::sAircraft& aircraft, unsigned char kind) {
    process_output.send_basestation(aircraft, kind);
}

void acc_send(const kivo::libdecode::sAircraft& aircraft,
              const kivo::libdecode::ModeSMessage& frame, std::string_view date) {
    process_output.send_decoded_text(aircraft, frame, date);
}

void flush_local_output() {
    process_output.flush();
}

void select_decoded_text_output(std::FILE* out) {
    g_outfile = out;
    process_output.select_decoded_text(out);
    g_output_type = kOutputDecodedText;
}

}  // namespace kivo::decoder
