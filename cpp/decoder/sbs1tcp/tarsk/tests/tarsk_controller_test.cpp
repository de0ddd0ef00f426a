// The tarsk controller: which frames it sends, how it batches them, reloads and its end.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sbs1tcp/raw_format/zstd_codec.h>
#include <tarsk/tarsk_configuration.h>
#include <tarsk/tarsk_controller.h>

#include <test_support/capture_stdout.h>
#include <test_support/eventually.h>
#include <test_support/fake_feed_service.h>
#include <test_support/raw_chunks.h>

namespace {

using test_support::eventually;

using namespace std::chrono_literals;
using kivo::decoder::raw_writer::RawChunk;
using kivo::decoder::raw_writer::RawReader;
using kivo::libdecode::e_timestamp_source_t;
using kivo::libdecode::ModeSMessage;
using kivo::tarsk::TarskConfiguration;
using kivo::tarsk::TarskController;
using testing::HasSubstr;

// Records what the controller asks of it; has a data stream from initialize to terminate.
class FakeEndpoint : public kivo::tarsk::ITarskEndpoint {
public:
    // Tests compare all three counts at once: {1, 0, 1} is one initialize, no reload and one
    // terminate, so a call too many fails as surely as one too few.
    struct Calls {
        int initialize = 0;
        int config_reloaded = 0;
        int terminate = 0;
        friend bool operator==(const Calls&, const Calls&) = default;
    };

    // The flag changes before the call shows, so a test that waits for the call may set it.
    void initialize() override {
        m_connected = true;
        record([](Calls& c) { ++c.initialize; });
    }
    void config_reloaded() override {
        record([](Calls& c) { ++c.config_reloaded; });
    }
    void terminate() override {
        m_connected = false;
        record([](Calls& c) { ++c.terminate; });
    }
    // Keeps each datagram in the order it was sent; next_datagram hands them out from there and is
    // woken by the notify.
    void send_receiver_data(std::string datagram) override {
        const std::lock_guard lock(m_mutex);
        m_datagrams.push_back(std::move(datagram));
        m_changed.notify_all();
    }
    bool has_data_connection() const override { return m_connected; }

    void set_connected(bool connected) { m_connected = connected; }
    Calls calls() const {
        const std::lock_guard lock(m_mutex);
        return m_calls;
    }
    // What must come is waited for up to half a minute: a loaded machine can hold the
    // controller's thread for seconds, and its first send also builds the compressor's
    // dictionary tables.
    static constexpr auto kPatience = 30s;

    // Waits until the calls reach `expected`.
    bool calls_become(const Calls& expected) {
        std::unique_lock lock(m_mutex);
        // Waits for equality, not for "at least": counts that have already passed the expected
        // ones do not match, and the wait then runs its full length and returns false.
        return m_changed.wait_for(lock, kPatience, [&] { return m_calls == expected; });
    }
    // The next datagram sent, or nothing within `limit`.
    std::optional<std::string> next_datagram(std::chrono::milliseconds limit = kPatience) {
        std::unique_lock lock(m_mutex);
        // A datagram that came before this call is returned at once, because the predicate looks
        // at what has not been taken yet, not at new arrivals.
        if (!m_changed.wait_for(lock, limit, [this] { return m_taken < m_datagrams.size(); })) {
            return std::nullopt;
        }
        // The cursor moves only when a datagram is handed out, so a timed-out call loses nothing.
        // The copy is made under the lock, as a push_back from another thread may move the
        // vector's storage.
        return m_datagrams[m_taken++];
    }

private:
    template <typename Change>
    void record(Change change) {
        // The change and the notify share the lock that calls_become holds while it checks, so a
        // waiter cannot miss a count between its check and its sleep.
        const std::lock_guard lock(m_mutex);
        change(m_calls);
        m_changed.notify_all();
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Calls m_calls;
    std::vector<std::string> m_datagrams;
    std::size_t m_taken = 0;
    // Atomic because has_data_connection and set_connected touch it without the mutex.
    std::atomic<bool> m_connected{false};
};

std::string answer(bool enabled, std::uint32_t legacy_radar_id) {
    // fmt turns each doubled brace into a single one. The flag goes out as 1 or 0 and the id in
    // decimal, so 0x12345678 is written as 305419896.
    return fmt::format(R"({{"enabled":{},"limit_month_megabytes":1,"legacy_radar_id":{},)"
                       R"("endpoint_host":"feed.test","endpoint_port":4242}})",
                       enabled ? 1 : 0, legacy_radar_id);
}

// A frame of the downlink format from `address`, received now.
ModeSMessage frame(std::uint32_t address,
                   e_timestamp_source_t source = e_timestamp_source_t::GPS_VALIDATED,
                   unsigned df = 17) {
    ModeSMessage message{};
    // The downlink format fills the top five bits and 5 the low three: format 17 gives 0x8D and
    // format 11 gives 0x5D.
    message.frame[0] = static_cast<std::uint8_t>(df << 3 | 5);
    // The address goes in with its highest byte first: 0x100101 becomes 0x10, 0x01, 0x01.
    message.frame[1] = static_cast<std::uint8_t>(address >> 16);
    message.frame[2] = static_cast<std::uint8_t>(address >> 8);
    message.frame[3] = static_cast<std::uint8_t>(address);
    message.frame[4] = 0x58;  // an airborne position's type code; the rest stays 0
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    message.receive_time.tv_sec =
        static_cast<std::int32_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
    message.timestamp_source = source;
    kivo::decoder::raw_writer::testing::finish_frame(message, address);
    return message;
}

struct Datagram {
    std::uint8_t id_low = 0;
    std::uint8_t id_high = 0;
    RawChunk chunk;

    // Keeps the order of the chunk and any repeats, so tests can check both.
    std::vector<std::uint32_t> addresses() const {
        std::vector<std::uint32_t> found;
        for (const auto& f : chunk.frames) {
            found.push_back(f.message.get_addr());
        }
        return found;
    }
};

Datagram decoded(const std::string& bytes) {
    Datagram d;
    EXPECT_GT(bytes.size(), 2U + kivo::decoder::raw_writer::kChunkHeaderSize);
    // The two bytes before the chunk are the low 16 bits of the legacy radar id, lowest byte
    // first: 0x12345678 gives 0x78, then 0x56.
    d.id_low = static_cast<std::uint8_t>(bytes[0]);
    d.id_high = static_cast<std::uint8_t>(bytes[1]);
    // A fresh reader for each datagram: every one has to decode by itself, without anything from
    // the datagrams before it.
    RawReader reader;
    const std::vector<std::uint8_t> chunk(bytes.begin() + 2, bytes.end());
    const auto chunks = kivo::decoder::raw_writer::testing::read_all(reader, chunk);
    EXPECT_EQ(chunks.size(), 1U) << "one chunk per datagram";
    // The expectation above does not stop the function, so without this check front() would run on
    // an empty vector.
    if (!chunks.empty()) {
        d.chunk = chunks.front();
    }
    return d;
}

// Members are destroyed in reverse order, so the controller, declared last, goes first, while the
// endpoint, the configuration and the stop signal it works with still exist.
struct ControllerFixture {
    std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
    kivo::libcommon::StopSignal stop;
    std::shared_ptr<TarskConfiguration> config = std::make_shared<TarskConfiguration>(
        "ABCDEFGHIJKLMNOP", 3600s, fake_feed_service(http), stop);
    std::shared_ptr<FakeEndpoint> endpoint = std::make_shared<FakeEndpoint>();
    std::unique_ptr<TarskController> controller;

    void configure(bool enabled, std::uint32_t legacy_radar_id = 0x12345678) {
        http->answer(FakeHttpClient::ok(answer(enabled, legacy_radar_id)));
        // The answer has to be in place before the fetch. The fetch changes what the configuration
        // says but does not tell the controller; a test that wants a reload calls config_reloaded
        // itself.
        config->fetch_config();
        ASSERT_EQ(config->is_enabled(), enabled);
    }
    void create(std::chrono::milliseconds delay = 0ms,
                const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock()) {
        TarskController::Options options;
        options.initialization_delay = delay;
        // The factory returns the fixture's one endpoint whenever it is asked, so the counts add
        // up over the whole test and can still be read after the controller is gone.
        controller = std::make_unique<TarskController>(
            config, [this](kivo::tarsk::ITarskControllerUpdates&) { return endpoint; },
            TarskController::Dependencies{&clock}, options);
    }
    // Starts the controller; an enabled feed is ready once its endpoint is initialised.
    void start(std::chrono::milliseconds delay = 0ms,
               const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock()) {
        create(delay, clock);
        controller->initialize();
    }
    void start_ready(const kivo::libcommon::Clock& clock = kivo::libcommon::steady_clock()) {
        start(0ms, clock);
        ASSERT_TRUE(endpoint->calls_become({1, 0, 0}));
    }
};

TEST(TarskController, SendsOnlyGpsValidatedFramesOfAddressesNotSkipped) {
    ControllerFixture f;
    f.configure(true);
    f.start_ready();
    // The list must be in place before the frame of address 6 is handed over, or that frame could
    // go out.
    f.controller->update_selective_adsb_list({0x000006});
    f.controller->process(frame(0x000001, e_timestamp_source_t::UNKNOWN));
    f.controller->process(frame(0x000002, e_timestamp_source_t::SYSTEM_UNCERTAIN));
    f.controller->process(frame(0x000003, e_timestamp_source_t::SYSTEM_VALIDATED));
    f.controller->process(frame(0x000004, e_timestamp_source_t::GPS_UNCERTAIN));
    f.controller->process(frame(0x000005));
    f.controller->process(frame(0x000006));  // skipped
    // Its time stamp is good, so the format alone keeps it out. The default mask is not the
    // reason: process accepts DF 11 below in the full-chunk test, though that mask leaves DF 11
    // out as well.
    f.controller->process(frame(0x000007, e_timestamp_source_t::GPS_VALIDATED, 19));
    const auto sent = f.endpoint->next_datagram();
    ASSERT_TRUE(sent);
    const Datagram d = decoded(*sent);
    EXPECT_EQ(d.addresses(), std::vector<std::uint32_t>{0x000005});
    EXPECT_EQ(d.id_low, 0x78);
    EXPECT_EQ(d.id_high, 0x56);
    EXPECT_THAT(d.chunk.header.flags, testing::AnyOf(0x10, 0x12));
    EXPECT_EQ(d.chunk.header.count, 1U);
    EXPECT_FALSE(f.endpoint->next_datagram(300ms)) << "the others are never sent";
}

TEST(TarskController, DropsEverythingBeforeTheStartDelayAndWhileDisabled) {
    ControllerFixture f;
    f.configure(true);
    f.create(300ms);
    // Handed over before the start, so before the delay's end however slowly the test goes on.
    f.controller->process(frame(0x000001));
    // The 300 ms delay starts here, and the endpoint's initialize shows that it has ended. Had
    // frame 1 been kept, it would share the datagram with frame 2.
    f.controller->initialize();
    ASSERT_TRUE(f.endpoint->calls_become({1, 0, 0}));
    f.controller->process(frame(0x000002));
    const auto sent = f.endpoint->next_datagram();
    ASSERT_TRUE(sent);
    EXPECT_EQ(decoded(*sent).addresses(), std::vector<std::uint32_t>{0x000002});

    // No config_reloaded follows: process has to drop the frame on the configuration's word alone.
    f.configure(false);
    f.controller->process(frame(0x000003));
    EXPECT_FALSE(f.endpoint->next_datagram(300ms));
}

TEST(TarskController, FewFramesGoOutOneBatchDelayAfterTheirFirst) {
    ControllerFixture f;
    f.configure(true);
    f.start_ready();
    // The second round shows that the delay is counted afresh from the next batch's own first
    // frame, not from the earlier batch.
    for (std::uint32_t address : {0x000011U, 0x000012U}) {
        // Taken before the hand-over, so the measured time covers the whole delay and a slow
        // machine can only make it longer.
        const auto pushed = std::chrono::steady_clock::now();
        f.controller->process(frame(address));
        const auto sent = f.endpoint->next_datagram();
        ASSERT_TRUE(sent);
        EXPECT_GE(std::chrono::steady_clock::now() - pushed, 50ms) << "the delay starts at 50 ms";
        EXPECT_EQ(decoded(*sent).addresses(), std::vector<std::uint32_t>{address});
        std::this_thread::sleep_for(200ms);
    }
}

TEST(TarskController, FullChunkGoesOutAtOnceAndTheRestStartsAFreshOne) {
    // The batch delay cannot run out while the frames are handed over, however slowly.
    FakeSteadyClock clock;
    ControllerFixture f;
    f.configure(true);
    f.start_ready(clock);
    // The 256th address ends a chunk; short DF 11 replies keep it below 1,500 bytes until then.
    for (std::uint32_t address = 1; address <= 260; ++address) {
        f.controller->process(frame(0x100000 + address, e_timestamp_source_t::GPS_VALIDATED, 11));
    }
    // The fake clock has not moved, so only a full chunk can have caused this datagram.
    const auto full = f.endpoint->next_datagram();
    ASSERT_TRUE(full);
    // A reload takes every frame handed over first: the delay then ends with all of them in.
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({1, 1, 0}));
    // The delay in force may be any length up to the maximum; advancing by the maximum ends it in
    // every case.
    clock.advance(kivo::tarsk::BatchDelayCalculator::kMaximumDelay);
    const auto rest = f.endpoint->next_datagram();
    ASSERT_TRUE(rest);
    const Datagram first = decoded(*full);
    const Datagram second = decoded(*rest);
    EXPECT_EQ(first.chunk.header.count, 256U);
    // The addresses start at 0x100001, so the 256th is 0x100000 + 256 = 0x100100, and four of the
    // 260 are left for the second chunk.
    EXPECT_EQ(first.addresses().back(), 0x100100U);
    EXPECT_EQ(second.addresses(),
              (std::vector<std::uint32_t>{0x100101, 0x100102, 0x100103, 0x100104}));
}

// The processing thread gathers frames only while the controller would send them: from the end
// of the start delay, while the configuration is on, until the end.
TEST(TarskController, TakesFramesOnlyWhileStartedEnabledAndNotEnded) {
    ControllerFixture waiting;
    waiting.configure(true);
    waiting.start(3600s);
    EXPECT_FALSE(waiting.controller->is_taking_frames()) << "within the start delay";

    ControllerFixture f;
    f.configure(true);
    f.start_ready();
    // Polled, because start_ready waits only for the endpoint's initialize, and the controller may
    // report that it takes frames a moment later.
    EXPECT_TRUE(eventually([&] { return f.controller->is_taking_frames(); }));
    // The controller is not told of this change or of the next one, so is_taking_frames must ask
    // the configuration each time.
    f.configure(false);
    EXPECT_FALSE(f.controller->is_taking_frames()) << "off as soon as the configuration is";
    f.configure(true);
    EXPECT_TRUE(f.controller->is_taking_frames()) << "on again at once";
    f.controller->terminate();
    EXPECT_FALSE(f.controller->is_taking_frames()) << "ended";
}

TEST(TarskController, OnePassOfFramesGoesOutInItsOrder) {
    ControllerFixture f;
    f.configure(true);
    f.start_ready();
    std::vector<ModeSMessage> pass;
    // Out of order and with 0x31 twice, so that sorting the frames or dropping repeats would show
    // in the result.
    for (const std::uint32_t address : {0x000031U, 0x000033U, 0x000032U, 0x000031U}) {
        pass.push_back(frame(address));
    }
    f.controller->process(pass);
    const auto sent = f.endpoint->next_datagram();
    ASSERT_TRUE(sent);
    EXPECT_EQ(decoded(*sent).addresses(),
              (std::vector<std::uint32_t>{0x000031, 0x000033, 0x000032, 0x000031}));
}

TEST(TarskController, MaskSelectsTheDownlinkFormatsTheProcessingThreadHandsOver) {
    ControllerFixture f;
    // The feed is never configured here: the mask answers whether or not the configuration is on.
    f.start();
    for (unsigned df = 0; df < 32; ++df) {
        EXPECT_EQ(f.controller->is_df_selected(df), df == 17 || df == 20 || df == 21) << df;
    }
    // The new mask replaces the old one instead of adding to it, so format 17 drops out.
    f.controller->update_selected_df_mask(1U << 11);
    EXPECT_TRUE(f.controller->is_df_selected(11));
    EXPECT_FALSE(f.controller->is_df_selected(17));
    f.controller->update_selected_df_mask(0);
    EXPECT_FALSE(f.controller->is_df_selected(17));
    // The formats run from 0 to 31, so 32 has no bit of its own and must come back as not
    // selected.
    EXPECT_FALSE(f.controller->is_df_selected(32));
}

TEST(TarskController, ReloadFollowsTheConfigurationAndTheDataStream) {
    struct Row {
        const char* what;
        bool enabled;
        bool connected;
        FakeEndpoint::Calls calls;  // after the start's initialize
        const char* logged;
    };
    const std::vector<Row> rows = {
        {"enabled, streaming: the endpoint rereads", true, true, {1, 1, 0}, ""},
        {"enabled, no stream: connect again",
         true,
         false,
         {2, 0, 0},
         "[i]PacketSender::on_config_reloaded(): Enabling previously disabled configuration for "
         "tarsk\n"},
        {"disabled, streaming: end the endpoint",
         false,
         true,
         {1, 0, 1},
         "[i]PacketSender::on_config_reloaded(): Disabling previously enabled configuration for "
         "tarsk\n"},
        {"disabled, no stream: nothing", false, false, {1, 0, 0}, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        ControllerFixture f;
        f.configure(true);
        f.start_ready();
        // Set only once the endpoint is initialised, since initialize turns the flag on and would
        // undo a false set earlier.
        f.endpoint->set_connected(row.connected);
        f.configure(row.enabled, 0xABCD0102);
        // Capture starts after the controller has started, so the text holds only what the reload
        // prints.
        StdoutCapture capture;
        f.controller->config_reloaded();
        ASSERT_TRUE(f.endpoint->calls_become(row.calls));
        // In the last row the counts already match before the reload is handled, so the wait above
        // returns at once. The pause gives a surplus call or log line time to appear before the
        // checks below.
        std::this_thread::sleep_for(50ms);
        std::fflush(stdout);
        EXPECT_EQ(capture.text(), row.logged);
        EXPECT_EQ(f.endpoint->calls(), row.calls);
        if (row.enabled) {
            f.controller->process(frame(0x000001));
            const auto sent = f.endpoint->next_datagram();
            ASSERT_TRUE(sent);
            // The new id 0xABCD0102 ends in 0x0102, so its low byte 0x02 leads and 0x01 follows.
            EXPECT_EQ(static_cast<std::uint8_t>((*sent)[0]), 0x02) << "the id copied anew";
            EXPECT_EQ(static_cast<std::uint8_t>((*sent)[1]), 0x01);
        }
    }
}

TEST(TarskController, FeedEnabledAfterTheStartDelayStillSendsOnTime) {
    // The batch delay runs on this clock, so the send timer alone, not how soon a loaded machine
    // compresses and hands over the chunk, decides whether the frame goes out.
    FakeSteadyClock clock;
    ControllerFixture f;
    f.configure(false);
    f.start(0ms, clock);
    // The endpoint's counts cannot serve as the signal here: they are zero before the delay ends
    // and stay zero after it while the feed is off.
    ASSERT_TRUE(eventually([&] { return f.controller->has_started(); }))
        << "the start delay ends while disabled";
    EXPECT_EQ(f.endpoint->calls(), (FakeEndpoint::Calls{0, 0, 0}));
    f.configure(true);
    // With the feed on and no data stream yet, this reload is what initialises the endpoint; the
    // start delay has already passed without doing so.
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({1, 0, 0}));
    f.controller->process(frame(0x000001));
    clock.advance(kivo::tarsk::BatchDelayCalculator::kMaximumDelay);
    const auto sent = f.endpoint->next_datagram();
    ASSERT_TRUE(sent) << "a lone frame must not wait for a full chunk";
    EXPECT_EQ(decoded(*sent).addresses(), std::vector<std::uint32_t>{0x000001});
}

TEST(TarskController, FramesPendingAtADisableAreNotSentAfterTheFeedReturns) {
    // The batch delay cannot run out before the disable, however slowly the test goes on.
    FakeSteadyClock clock;
    ControllerFixture f;
    f.configure(true);
    f.start_ready(clock);
    // The clock stands still, so this frame is still waiting in its batch when the feed is
    // switched off.
    f.controller->process(frame(0x000001));
    f.configure(false);
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({1, 0, 1}));
    f.configure(true);
    f.controller->config_reloaded();
    // The terminate before took the data stream away, so this reload counts as a second initialize
    // and not as a config_reloaded.
    ASSERT_TRUE(f.endpoint->calls_become({2, 0, 1}));
    f.controller->process(frame(0x000002));
    clock.advance(kivo::tarsk::BatchDelayCalculator::kMaximumDelay);
    const auto sent = f.endpoint->next_datagram();
    ASSERT_TRUE(sent);
    const Datagram d = decoded(*sent);
    // Had the reload that switched the feed off kept the pending batch, address 1 would be in this
    // list too.
    EXPECT_EQ(d.addresses(), std::vector<std::uint32_t>{0x000002});
}

TEST(TarskController, TerminateEndsTheConfigurationAndTheEndpointOnce) {
    ControllerFixture f;
    f.configure(true);
    f.start_ready();
    f.controller->terminate();
    f.controller->terminate();
    // Read without waiting: the endpoint's terminate must have happened by the time the
    // controller's terminate returns.
    EXPECT_EQ(f.endpoint->calls(), (FakeEndpoint::Calls{1, 0, 1}));
    f.controller->process(frame(0x000001));  // ignored once ended
    // The destructor ends the controller as well, and after an explicit terminate it must not end
    // the endpoint a second time.
    f.controller.reset();
    EXPECT_EQ(f.endpoint->calls(), (FakeEndpoint::Calls{1, 0, 1}));

    ControllerFixture never_started;
    never_started.controller = std::make_unique<TarskController>(
        never_started.config,
        [&](kivo::tarsk::ITarskControllerUpdates&) { return never_started.endpoint; });
    // Even without initialize, destroying the controller terminates its endpoint, hence {0, 0, 1}.
    never_started.controller.reset();
    EXPECT_EQ(never_started.endpoint->calls(), (FakeEndpoint::Calls{0, 0, 1}));
}

// The level-22 context and its dictionary are built once for the feed: chunks, a disable and
// enable, and a lost data stream that the reload connects again all reuse them.
TEST(TarskController, OneCompressionContextThroughChunksReloadsAndReconnects) {
    ControllerFixture f;
    f.configure(true);
    // Only the growth from here on is compared, as earlier tests in the same process may have
    // created contexts. It has to be read before the start, by the end of which the context
    // exists.
    const std::uint64_t contexts = kivo::zstd::compression_contexts_created();
    f.start_ready();
    EXPECT_EQ(kivo::zstd::compression_contexts_created() - contexts, 1u);
    const auto sends_a_chunk = [&f](std::uint32_t address) {
        f.controller->process(frame(address));
        const auto sent = f.endpoint->next_datagram();
        ASSERT_TRUE(sent);
        EXPECT_EQ(decoded(*sent).addresses(), std::vector<std::uint32_t>{address});
    };
    sends_a_chunk(0x000001);
    f.configure(false);
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({1, 0, 1}));
    f.configure(true);
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({2, 0, 1}));
    sends_a_chunk(0x000002);
    // The stream is lost while the feed stays on, so the reload initialises the endpoint a third
    // time with no further terminate: {3, 0, 1}.
    f.endpoint->set_connected(false);
    f.controller->config_reloaded();
    ASSERT_TRUE(f.endpoint->calls_become({3, 0, 1}));
    sends_a_chunk(0x000003);
    EXPECT_EQ(kivo::zstd::compression_contexts_created() - contexts, 1u);
}

}  // namespace
