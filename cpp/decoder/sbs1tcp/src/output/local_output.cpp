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

// Made on first use, after every global they refer to.
BaseStationOutput& basestation_output() {
    static BaseStationOutput output(g_basestation_server_params);
    return output;
}

std::optional<DecodedTextOutput>& decoded_text_output() {
    static std::optional<DecodedTextOutput> output;
    return output;
}

// A failed write ends the program in order: its output is gone.
void make_decoded_text_output(std::FILE* out) {
    auto& output = decoded_text_output();
    if (output) {
        output->flush();  // lines for the old stream go to it
    }
    output.emplace(out, [] { global_terminate(); });
}

}  // namespace

void acc_send_30003(kivo::libdecode::sAircraft& aircraft, unsigned char kind) {
    basestation_output().send(aircraft, kind);
}

void acc_send(const kivo::libdecode::sAircraft& aircraft,
              const kivo::libdecode::ModeSMessage& frame, std::string_view date) {
    auto& output = decoded_text_output();
    if (!output) {
        make_decoded_text_output(g_outfile != nullptr ? g_outfile : stdout);
    }
    output->send(aircraft, frame, date, g_mlat_time.load());
}

void flush_local_output() {
    basestation_output().flush();
    if (auto& output = decoded_text_output()) {
        output->flush();
    }
}

void select_decoded_text_output(std::FILE* out) {
    g_outfile = out;
    make_decoded_text_output(out);
    g_output_type = kOutputDecodedText;
}

}  // namespace kivo::decoder
