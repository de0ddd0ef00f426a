#include <algorithm>
#include <array>
#include <charconv>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/options.h>
#include <sbs1tcp/config_file.h>
#include <sbs1tcp/receiver_config.h>
#include <sbs1tcp/sharing_key.h>
#include <sbs1tcp/version.h>

#include "web_rules.h"

namespace kivo::decoder::web {

namespace {

constexpr std::string_view kKey = "kivokey";

// ,"key":"value" with the key masked wherever it is shown.
void append_member(std::string& out, std::string_view key, std::string_view value) {
    out += ',';
    libcommon_impl::append_json_string(out, key);
    out += ':';
    libcommon_impl::append_json_string(out, key == kKey ? masked_key(value) : std::string(value));
}

std::string file_value(const FileValues& file, const std::string& key) {
    const auto found = file.find(key);
    return found == file.end() ? std::string() : found->second;
}

bool is_yes_no(std::string_view value) {
    return value == "yes" || value == "no";
}

bool is_baudrate(std::string_view value) {
    constexpr std::array<std::string_view, 5> kRates = {"57600", "115200", "921600", "1000000",
                                                        "3000000"};
    return std::find(kRates.begin(), kRates.end(), value) != kRates.end();
}

bool is_port_number(std::string_view value) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
    return ec == std::errc{} && end == value.data() + value.size() && port >= 1 && port <= 65535;
}

// A host name or address with an optional port, as the receiver connection reads it.
bool is_host(std::string_view value) {
    constexpr std::string_view kAllowed =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_:[]";
    return value.size() <= 255 && value.find_first_not_of(kAllowed) == std::string_view::npos;
}

// What each saved key may hold once it is not empty; keys not listed are not saved anyway.
bool value_allowed(const std::string& key, std::string_view value) {
    if (value.empty()) {
        return true;
    }
    if (key == kKey) {
        return is_sharing_key(value);
    }
    if (key == "receiver") {
        return is_receiver_setting(value);
    }
    if (key == "host") {
        return is_host(value);
    }
    if (key == "uat-port") {
        return is_port_number(value);
    }
    if (key == "baudrate") {
        return is_baudrate(value);
    }
    if (key == "bs" || key == "raw" || key == "mpx" || key == "mlat" ||
        key == "mlat-without-gps" || key == "autostart" || key == "gt") {
        return is_yes_no(value);
    }
    return true;
}

bool fits_file_format(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '"' || byte < 0x20 || byte == 0x7F;
    });
}

}  // namespace

std::string settings_document(const FileValues& file, bool writable, const std::string& status) {
    std::string out = "{\"version\":1, \"os\":";
    libcommon_impl::append_json_string(out, version_build_os());
    out += ", \"live\" : {\"version\":1";
    for (const char* key : kivo_get_options_saved()) {
        append_member(out, key, libcommon_impl::lc_arg(key, ""));
    }
    out += "}, \"file\": {\"version\":1";
    for (const char* key : kivo_get_options_saved()) {
        append_member(out, key, file_value(file, key));
    }
    out += "}, \"maintained\": {\"version\":1";
    for (const char* key : kivo_get_options_maintained()) {
        if (const auto found = file.find(key); found != file.end()) {
            append_member(out, key, found->second);
        }
    }
    out += "}, \"writable\":";
    out += writable ? '1' : '0';
    out += ",\"monitor\":";
    out += status;
    out += '}';
    return out;
}

std::optional<Variables> settings_to_save(Variables form, const FileValues& stored) {
    for (const auto& [key, value] : form) {
        if (!fits_file_format(value)) {
            return std::nullopt;
        }
    }
    if (const auto mlat = form.find("mlat"); mlat != form.end()) {
        form["mlat-without-gps"] = mlat->second;
    }
    const std::string stored_key = file_value(stored, std::string(kKey));
    std::string& key = form[std::string(kKey)];
    if (key.empty() || (!stored_key.empty() && key == masked_key(stored_key))) {
        key = stored_key;
    }
    if (std::string& receiver = form["receiver"]; receiver.empty()) {
        receiver = file_value(stored, "receiver");
    }
    // They name the program the daemon runs: only the file itself may change them.
    for (const char* program_key : {"path", "procargs"}) {
        const std::string kept = file_value(stored, program_key);
        if (const auto sent = form.find(program_key); sent != form.end() && sent->second != kept) {
            return std::nullopt;
        }
        form[program_key] = kept;
    }
    for (const auto& [name, value] : form) {
        // Stored values are the file's own and stay whatever they hold.
        if (value != file_value(stored, name) && !value_allowed(name, value)) {
            return std::nullopt;
        }
    }
    return form;
}

}  // namespace kivo::decoder::web
