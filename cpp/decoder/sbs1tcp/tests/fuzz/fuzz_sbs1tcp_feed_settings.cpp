// Fuzzes the reading of the feed settings from the service's answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <libcommon/cjson.h>
#include <sbs1tcp/feed/feed_settings.h>

// The service's answer, or a cached copy of it, read into the feed's settings.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cjson document;
    (void)document.parse_cc(std::string_view(reinterpret_cast<const char*>(data), size));
    if (const auto settings = kivo::decoder::parse_feed_settings(document)) {
        (void)kivo::decoder::choose_servers(*settings, kivo::decoder::FeedOptions{});
    }
    return 0;
}
