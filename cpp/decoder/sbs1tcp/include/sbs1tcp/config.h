#pragma once

#include <cstdint>
#include <string>

namespace kivo::decoder {

class ConfigBase {
public:
    virtual ~ConfigBase() = default;
};

// The settings shared by start-up, the validation and the tarsk feed. Read once from the
// option store when made, after the configuration file has been loaded; read-only afterwards.
class Config : public ConfigBase {
public:
    Config();

    std::string kivokey;
    std::string receiver;
    std::string raw_base_path;
    std::uint32_t config_reload_interval_sec;
    std::uint32_t offline_buffer_save_interval_sec;
    std::uint32_t offline_buffer_max_size_mb;
    std::uint32_t offline_buffer_min_available_space_mb;
};

// The --validate-config check: 0 when the sharing key and the receiver setting are well-formed,
// else 1 to 5 for the first failing check, with its message on standard error. The key is
// shown only masked.
int validate_config(const Config& config);

}  // namespace kivo::decoder
