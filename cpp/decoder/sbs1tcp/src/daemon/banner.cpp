// Prints the logo and the start-up banner.

#include "daemon/banner.h"

#include <unistd.h>

#include <cstdio>

#include <sbs1tcp/daemon/local_ips.h>
#include <sbs1tcp/daemon/version.h>
#include <sbs1tcp/settings/config_file.h>

namespace kivo::decoder {

// fputs adds no line feed, so the blank line after the logo comes from the text itself.
void print_logo() {
    std::fputs(
        "  _  _____     _____    __               _\n"
        " | |/ /_ _\\ \\ / / _ \\  / _| ___  ___  __| |\n"
        " | ' / | | \\ V / | | || |_ / _ \\/ _ \\/ _` |\n"
        " | . \\ | |  | || |_| ||  _|  __/  __/ (_| |\n"
        " |_|\\_\\___| |_| \\___/ |_|  \\___|\\___|\\__,_|\n\n",
        stdout);
}

// The options must be loaded before this runs, because the path shown follows the option
// `config-file` and would otherwise be the default. The strings returned by value live until their
// printf call ends, so taking c_str() inside the call is sound.
void print_banner() {
    std::printf("[main][i]KIVO Feeder/Decoder\n");
    std::printf("[main][i]Version: %s/%s\n", KIVO_VERSION, version_build_flavour());
    std::printf("[main][i]Built on %s (%s/%s/%s)\n", version_build_timestamp(),
                version_build_revision(), version_build_os(), version_build_arch());
    std::printf("[main][i]Running on: %s\n", version_runtime_os().c_str());
    std::printf("[main][i]Local IP(s): %s\n", get_local_ips().c_str());
    std::printf("[main][i]Configuration file: %s\n", config_file_path().c_str());
    std::printf("[main][i]Process id: %d\n", static_cast<int>(::getpid()));
}

}  // namespace kivo::decoder
