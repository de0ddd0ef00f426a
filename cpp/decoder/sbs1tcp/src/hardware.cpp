/*
 * Says yes at once when the `system` option is exactly "rcd"; otherwise one existing marker path
 * out of four is enough, and what the path holds is not read.
 */
#include <unistd.h>

#include <cstring>

#include <libcommon/options.h>
#include <sbs1tcp/startup.h>

namespace kivo::decoder {

bool is_jetvision_radarcape() {
    const char* system = libcommon_impl::lc_arg("system", "");
    if (system != nullptr && std::strcmp(system, "rcd") == 0) {
        return true;
    }
    for (const char* marker :
         {"/root/rcd", "/root/rcd.cfg", "/home/root/rcd", "/lib/systemd/system/adsb.service"}) {
        if (::access(marker, F_OK) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace kivo::decoder
