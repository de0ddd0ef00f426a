// The settings read once at start and shared by start-up, validation and the tarsk feed.

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace kivo::tarsk {
class TarskConfiguration;
}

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
    ~Config() override;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // The tarsk feed's configuration, made idle on the first call from the sharing key, the
    // reload interval and the feed host; every later call returns the same object. Its
    // requests end on the process-wide stop request. Any thread.
    std::shared_ptr<kivo::tarsk::TarskConfiguration> get_tarsk_config();

    std::string kivokey;
    std::string receiver;
    std::string raw_base_path;
    std::uint32_t config_reload_interval_sec;
    std::uint32_t offline_buffer_save_interval_sec;
    std::uint32_t offline_buffer_max_size_mb;
    std::uint32_t offline_buffer_min_available_space_mb;
    std::string tarsk_feed_host;

private:
    std::mutex m_tarsk_mutex;
    std::shared_ptr<kivo::tarsk::TarskConfiguration> m_tarsk_config;
};

// The room the on-disk buffer keeps on its file system, as the options give it now: its maximum
// size plus the free space it leaves, in bytes. Other writers there stop short of it.
std::uint64_t offline_buffer_room_bytes();

// The --validate-config check: 0 when the sharing key and the receiver setting are well-formed,
// else 1 to 5 for the first failing check, with its message on standard error. The key is
// shown only masked.
int validate_config(const Config& config);

}  // namespace kivo::decoder
