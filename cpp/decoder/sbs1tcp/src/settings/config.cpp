// Reads the shared settings from the options and rejects malformed keys and names.

#include <sbs1tcp/settings/config.h>

#include <cstdio>
#include <string_view>

#include <fmt/core.h>
#include <libcommon/options.h>
#include <libcommon/service_hosts.h>
#include <libcommon/stop_signal.h>
#include <libcommon/util_text.h>
#include <tarsk/tarsk_configuration.h>

#include "settings/option_text.h"

namespace kivo::decoder {

namespace service_hosts = kivo::libcommon::service_hosts;
namespace {

std::uint32_t number_option(const char* key, std::uint32_t def) {
    return libcommon_impl::lc_arg_numeric<std::uint32_t>(key, def);
}

// Shared by the Config constructor and offline_buffer_room_bytes(), so both use the same option
// and default.
std::uint32_t offline_buffer_max_size_mb_option() {
    return number_option("low-latency-offline-buffer-max-size-mb", 30);
}

std::uint32_t offline_buffer_min_available_space_mb_option() {
    return number_option("low-latency-offline-buffer-min-available-space-mb", 10);
}

// Explicit ASCII ranges do not depend on the locale, and they are well defined for negative char
// values, unlike std::isalnum.
bool is_alnum_ascii(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_receiver_char(char c) {
    return is_alnum_ascii(c) || c == '-';
}

// Gives the zero-based index of the first character that is not allowed, or npos when all pass, as
// they do for an empty text.
template <typename Allowed>
std::string_view::size_type first_bad(std::string_view text, Allowed allowed) {
    for (std::string_view::size_type i = 0; i < text.size(); ++i) {
        if (!allowed(text[i])) {
            return i;
        }
    }
    return std::string_view::npos;
}

// The shown text around a bad character: "before>>bad<<after".
void print_bad_character(std::string_view field, std::string_view shown, std::size_t position) {
    // For "ab_c" with position 2 the quoted part reads "ab>>_<<c". The position must lie inside
    // the text.
    fmt::print(stderr, "invalid character in the {} at position {}, \"{}>>{}<<{}\"\n", field,
               position, shown.substr(0, position), shown[position], shown.substr(position + 1));
}

}  // namespace

// Only reads the options, with a default for each; malformed values are left for validate_config
// to reject.
Config::Config()
    : kivokey(option_text("kivokey", "")),
      receiver(option_text("receiver", "")),
      raw_base_path(option_text("raw-base-path", "/tmp")),
      config_reload_interval_sec(number_option("low-latency-config-reload-interval-sec", 3600)),
      offline_buffer_save_interval_sec(
          number_option("low-latency-offline-buffer-save-interval-sec", 120)),
      offline_buffer_max_size_mb(offline_buffer_max_size_mb_option()),
      offline_buffer_min_available_space_mb(offline_buffer_min_available_space_mb_option()),
      tarsk_feed_host(
          option_text(service_hosts::kTarskFeedHostOption, service_hosts::kTarskFeedHost)) {}

Config::~Config() = default;

// Reads the options afresh, so it needs no Config. The sum is made in 64 bits before the shift
// from MiB to bytes: the defaults 30 and 10 give 40 MiB, or 41943040 bytes.
std::uint64_t offline_buffer_room_bytes() {
    return (std::uint64_t{offline_buffer_max_size_mb_option()} +
            offline_buffer_min_available_space_mb_option())
           << 20;
}

std::shared_ptr<kivo::tarsk::TarskConfiguration> Config::get_tarsk_config() {
    // Held through the creation, so threads that ask at the same time share one object instead of
    // each making their own.
    const std::lock_guard lock(m_tarsk_mutex);
    if (!m_tarsk_config) {
        // Built on first use from the fields as they are then; changing the key, interval or host
        // later does not reach the existing object.
        m_tarsk_config = std::make_shared<kivo::tarsk::TarskConfiguration>(
            kivokey, std::chrono::seconds(config_reload_interval_sec),
            kivo::tarsk::https_feed_service(tarsk_feed_host), kivo::libcommon::process_stop());
    }
    return m_tarsk_config;
}

// Stops at the first problem and returns its own code: 1 to 3 for the key, 4 and 5 for the
// receiver, 0 when both pass.
int validate_config(const Config& config) {
    constexpr std::size_t kKeyLength = 16;
    const std::string& key = config.kivokey;
    if (key.empty()) {
        std::fputs("kivokey is not set or is empty\n", stderr);
        return 1;
    }
    // The key itself never reaches a message: run from a service, stderr ends in the journal.
    const std::string masked = util::mask_secret(key);
    // The length is checked before the characters, so a key that is both too short and malformed
    // gives 2, not 3.
    if (key.size() != kKeyLength) {
        fmt::print(stderr, "kivokey={} length {} != {}\n", masked, key.size(), kKeyLength);
        return 2;
    }
    if (const auto bad = first_bad(key, is_alnum_ascii); bad != std::string_view::npos) {
        // The bad character is outside the key's alphabet, so showing it gives nothing away.
        std::string shown = masked;
        // The index is that of the key, so this relies on the mask keeping one character for each
        // of the key's.
        shown[bad] = key[bad];
        print_bad_character("kivokey", shown, bad);
        return 3;
    }
    if (config.receiver.empty()) {
        std::fputs("receiver is not set or is empty\n", stderr);
        return 4;
    }
    // Unlike the key, the receiver may contain hyphens, has no fixed length and is printed
    // unmasked.
    if (const auto bad = first_bad(config.receiver, is_receiver_char);
        bad != std::string_view::npos) {
        print_bad_character("receiver field", config.receiver, bad);
        return 5;
    }
    return 0;
}

}  // namespace kivo::decoder
