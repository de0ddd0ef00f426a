// What the processing thread pays for each frame it hands to the tarsk feed: one post of the
// frame to the controller's thread, which packs and sends it meanwhile. Beside it, the copy of
// the aircraft record that a by-value hand-off of the record would add to every frame.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libcommon/stop_signal.h>
#include <libdecode/aircraft.h>
#include <tarsk/tarsk_configuration.h>
#include <tarsk/tarsk_controller.h>

#include <test_support/fake_feed_service.h>

namespace {

// Takes the datagrams and keeps nothing.
class CountingEndpoint : public kivo::tarsk::ITarskEndpoint {
public:
    void initialize() override {}
    void config_reloaded() override {}
    void terminate() override {}
    void send_receiver_data(std::string) override { ++datagrams; }
    bool has_data_connection() const override { return true; }
    std::atomic<std::uint64_t> datagrams{0};
};

kivo::libdecode::ModeSMessage position_frame(std::uint32_t address) {
    kivo::libdecode::ModeSMessage message{};
    message.frame[0] = 0x8D;
    message.frame[1] = static_cast<std::uint8_t>(address >> 16);
    message.frame[2] = static_cast<std::uint8_t>(address >> 8);
    message.frame[3] = static_cast<std::uint8_t>(address);
    message.frame[4] = 0x58;
    message.receive_time.tv_sec = 1'700'000'000;
    message.timestamp_source = kivo::libdecode::e_timestamp_source_t::GPS_VALIDATED;
    return message;
}

void BM_TarskProcessPost(benchmark::State& state) {
    auto http = std::make_shared<FakeHttpClient>();
    http->fallback = FakeHttpClient::ok(
        R"({"enabled":1,"limit_month_megabytes":1,"endpoint_host":"h","endpoint_port":1})");
    const kivo::libcommon::StopSignal stop;
    auto config = std::make_shared<kivo::tarsk::TarskConfiguration>(
        "ABCDEFGHIJKLMNOP", std::chrono::seconds(3600), fake_feed_service(http), stop);
    config->fetch_config();
    auto endpoint = std::make_shared<CountingEndpoint>();
    kivo::tarsk::TarskController::Options options;
    options.initialization_delay = std::chrono::milliseconds(0);
    kivo::tarsk::TarskController controller(
        config, [endpoint](kivo::tarsk::ITarskControllerUpdates&) { return endpoint; },
        kivo::tarsk::TarskController::Dependencies{}, options);
    controller.initialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the start delay
    std::uint32_t address = 0;
    for (auto _ : state) {
        // 150 aircraft in turn, as a busy receiver sees them.
        controller.process(position_frame(0x400000 + address));
        address = address == 149 ? 0 : address + 1;
    }
    state.SetItemsProcessed(state.iterations());
    controller.terminate();
    state.counters["datagrams"] = static_cast<double>(endpoint->datagrams.load());
}
// A fixed count: the posts outrun the packing, and what is still queued at the end is dropped.
BENCHMARK(BM_TarskProcessPost)->Iterations(200000);

void BM_CopyAircraftRecord(benchmark::State& state) {
    const kivo::libdecode::sAircraft record{};
    for (auto _ : state) {
        kivo::libdecode::sAircraft copy = record;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel(std::to_string(sizeof(kivo::libdecode::sAircraft)) + " bytes");
}
BENCHMARK(BM_CopyAircraftRecord);

// What the processing thread pays per frame now: the frames of one pass (64 here) handed over
// in one call.
void BM_TarskProcessPass(benchmark::State& state) {
    constexpr std::size_t kPass = 64;
    auto http = std::make_shared<FakeHttpClient>();
    http->fallback = FakeHttpClient::ok(
        R"({"enabled":1,"limit_month_megabytes":1,"endpoint_host":"h","endpoint_port":1})");
    const kivo::libcommon::StopSignal stop;
    auto config = std::make_shared<kivo::tarsk::TarskConfiguration>(
        "ABCDEFGHIJKLMNOP", std::chrono::seconds(3600), fake_feed_service(http), stop);
    config->fetch_config();
    auto endpoint = std::make_shared<CountingEndpoint>();
    kivo::tarsk::TarskController::Options options;
    options.initialization_delay = std::chrono::milliseconds(0);
    kivo::tarsk::TarskController controller(
        config, [endpoint](kivo::tarsk::ITarskControllerUpdates&) { return endpoint; },
        kivo::tarsk::TarskController::Dependencies{}, options);
    controller.initialize();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // past the start delay
    std::vector<kivo::libdecode::ModeSMessage> pass;
    pass.reserve(kPass);
    std::uint32_t address = 0;
    for (auto _ : state) {
        pass.clear();
        for (std::size_t i = 0; i < kPass; ++i) {
            if (controller.is_taking_frames() && controller.is_df_selected(17)) {
                pass.push_back(position_frame(0x400000 + address));
            }
            address = address == 149 ? 0 : address + 1;
        }
        controller.process(pass);
    }
    state.SetItemsProcessed(state.iterations() * kPass);
    controller.terminate();
    state.counters["datagrams"] = static_cast<double>(endpoint->datagrams.load());
}
BENCHMARK(BM_TarskProcessPass)->Iterations(200000 / 64);

// Per frame with the feed off (offline, or its configuration disabled): the check alone.
void BM_TarskFeedOff(benchmark::State& state) {
    auto http = std::make_shared<FakeHttpClient>();
    http->fallback = FakeHttpClient::ok(
        R"({"enabled":0,"limit_month_megabytes":1,"endpoint_host":"h","endpoint_port":1})");
    const kivo::libcommon::StopSignal stop;
    auto config = std::make_shared<kivo::tarsk::TarskConfiguration>(
        "ABCDEFGHIJKLMNOP", std::chrono::seconds(3600), fake_feed_service(http), stop);
    config->fetch_config();
    auto endpoint = std::make_shared<CountingEndpoint>();
    kivo::tarsk::TarskController::Options options;
    options.initialization_delay = std::chrono::milliseconds(0);
    kivo::tarsk::TarskController controller(
        config, [endpoint](kivo::tarsk::ITarskControllerUpdates&) { return endpoint; },
        kivo::tarsk::TarskController::Dependencies{}, options);
    controller.initialize();
    const kivo::tarsk::ITarskFrameSink& sink = controller;
    for (auto _ : state) {
        benchmark::DoNotOptimize(sink.is_taking_frames() && sink.is_df_selected(17));
    }
    state.SetItemsProcessed(state.iterations());
    controller.terminate();
}
BENCHMARK(BM_TarskFeedOff);

}  // namespace
