// The settings page: shows the saved values and checks every value before saving.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>

#include <libcommon/impl/monitor_impl.h>
#include <libcommon/options.h>
#include <libcommon/util_text.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/settings/config_file.h>
#include <sbs1tcp/settings/receiver_config.h>
#include <sbs1tcp/signup/sharing_key.h>

#include "web/web_rules.h"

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

// The rates the settings page offers.
bool is_baudrate(std::string_view value) {
    constexpr std::array<std::string_view, 5> kRates = {"57600", "115200", "921600", "1000000",
                                                        "3000000"};
    return std::find(kRates.begin(), kRates.end(), value) != kRates.end();
}

// Decimal digits only: the readers take the leading digits and would quietly drop the rest.
template <typename T>
std::optional<T> whole_number(std::string_view value) {
    T number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc{} || end != value.data() + value.size()) {
        return std::nullopt;
    }
    return number;
}

bool is_port_number(std::string_view value) {
    const auto port = whole_number<unsigned>(value);
    return port && *port >= 1 && *port <= 65535;
}

// The reader's no-data time-out: whole seconds, 30 or more.
bool is_reader_timeout(std::string_view value) {
    const auto seconds = whole_number<std::uint32_t>(value);
    return seconds && *seconds >= 30;
}

// A host name or IPv4 address with an optional port: the receiver connection splits at the
// first colon, so an IPv6 literal cannot be given here.
bool is_receiver_host(std::string_view value) {
    const auto colon = value.find(':');
    return util::is_host_name_or_address(value.substr(0, colon)) &&
           (colon == std::string_view::npos || is_port_number(value.substr(colon + 1)));
}

// What a changed, non-empty value of each saved key may be; null: only the file changes it.
struct SavedKeyRule {
    std::string_view key;
    bool (*allowed)(std::string_view);
};

// clang-format off
constexpr std::array<SavedKeyRule, 14> kSavedKeyRules = {{
    {"receiver",         is_receiver_setting},
    {kKey,               is_sharing_key},
    {"host",             is_receiver_host},
    // They name the program the daemon runs.
    {"path",             nullptr},
    {"bs",               is_yes_no},
    {"raw",              is_yes_no},
    {"baudrate",         is_baudrate},
    {"procargs",         nullptr},
    {"autostart",        is_yes_no},
    {"gt",               is_reader_timeout},
    {"mpx",              is_yes_no},
    {"mlat",             is_yes_no},
    {"mlat-without-gps", is_yes_no},
    {"uat-port",         is_port_number},
}};
// clang-format on

const SavedKeyRule* rule_for(std::string_view key) {
    const auto found = std::find_if(kSavedKeyRules.begin(), kSavedKeyRules.end(),
                                    [&](const SavedKeyRule& rule) { return rule.key == key; });
    return found == kSavedKeyRules.end() ? nullptr : &*found;
}

// Keys that are not saved are dropped by the save whatever they hold.
bool value_allowed(std::string_view key, std::string_view value) {
    const SavedKeyRule* rule = rule_for(key);
    return value.empty() || rule == nullptr || (rule->allowed != nullptr && rule->allowed(value));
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
    // Keys the form leaves out are not in the map at all: the save keeps their lines as the
    // file holds them then.
    const std::string stored_key = file_value(stored, std::string(kKey));
    if (const auto key = form.find(std::string(kKey)); key != form.end()) {
        if (key->second.empty() || (!stored_key.empty() && key->second == masked_key(stored_key))) {
            key->second = stored_key;
        }
    }
    if (const auto receiver = form.find("receiver");
        receiver != form.end() && receiver->second.empty()) {
        receiver->second = file_value(stored, "receiver");
    }
    for (const auto& rule : kSavedKeyRules) {
        if (rule.allowed != nullptr) {
            continue;
        }
        const std::string key_name(rule.key);
        if (const auto sent = form.find(key_name);
            sent != form.end() && sent->second != file_value(stored, key_name)) {
            return std::nullopt;
        }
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
