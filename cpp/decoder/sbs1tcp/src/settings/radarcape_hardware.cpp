// Detects whether the program runs on Radarcape hardware.

#include <unistd.h>

#include <cstring>

#include <libcommon/options.h>
#include <sbs1tcp/settings/radarcape_hardware.h>

namespace kivo::decoder {

// system=rcd decides without touching the file system. Any other value does not rule the hardware
// out: the marker files are still tried, and the first one found settles it.
bool is_jetvision_radarcape(const std::function<bool(const std::string& path)>& file_exists) {
    const char* system = libcommon_impl::lc_arg("system", "");
    if (system != nullptr && std::strcmp(system, "rcd") == 0) {
        return true;
    }
    for (const char* marker :
         {"/root/rcd", "/root/rcd.cfg", "/home/root/rcd", "/lib/systemd/system/adsb.service"}) {
        if (file_exists(marker)) {
            return true;
        }
    }
    return false;
}

// F_OK asks only for existence, so a marker this user cannot read still counts.
bool is_jetvision_radarcape() {
    return is_jetvision_radarcape(
        [](const std::string& path) { return ::access(path.c_str(), F_OK) == 0; });
}

}  // namespace kivo::decoder
