// Fuzzes the tarsk configuration service's answers.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <libcommon/stop_signal.h>
#include <tarsk/tarsk_configuration.h>

#include <test_support/fake_feed_service.h>

// Any answer of the service is applied or refused, never a crash, and never enables the feed
// without an endpoint.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = std::freopen("/dev/null", "w", stdout) != nullptr;
    static_cast<void>(quiet);
    static const kivo::libcommon::StopSignal stop;
    auto http = std::make_shared<FakeHttpClient>();
    http->answer(FakeHttpClient::ok(std::string(reinterpret_cast<const char*>(data), size)));
    kivo::tarsk::TarskConfiguration config("ABCDEFGHIJKLMNOP", std::chrono::seconds(3600),
                                           fake_feed_service(http), stop);
    config.fetch_config();
    const auto endpoint = config.get_network_endpoint();
    if (config.is_enabled() && (endpoint.host.empty() || endpoint.port == 0)) {
        std::abort();
    }
    return 0;
}
