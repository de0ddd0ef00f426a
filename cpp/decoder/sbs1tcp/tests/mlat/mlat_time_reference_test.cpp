// The MLAT thread's time references, judged on the clock the positions were stamped on while the
// program clock lies far from a Radarcape's GPS time.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sbs1tcp/mlat/mlat_messages.h>
#include <sbs1tcp/processing/aircraft_table.h>
#include <sbs1tcp/reader/stamp_clock.h>

#include "support/mlat_station.h"

namespace {

using namespace mlat_test;
namespace bit = kivo::libdecode::aircraft_bit;

constexpr std::int64_t kReceiverStart = 1'700'000'000;  // the GPS time at a row's start
constexpr std::uint32_t kFresh = 0x000010;              // its position 2 s old
constexpr std::uint32_t kStale = 0x000020;              // 60 s old
constexpr std::uint32_t kAhead = 0x000030;              // stamped 60 s ahead

void clear_table() {
    const std::unique_lock lock(g_ac_map_mtx);
    ClearAircraftTableForTest();
}

// An airborne aircraft fit to be a time reference but for its position's age.
void put(std::uint32_t address, std::int64_t position_time) {
    kivo::libdecode::sAircraft aircraft;
    aircraft.address = address;
    aircraft.valid = bit::mask(bit::position);
    aircraft.position_time.tv_sec = static_cast<std::uint32_t>(position_time);
    aircraft.lat = 51.3;
    aircraft.lon = 7.6;
    aircraft.altitude = 35000;
    aircraft.nic = 8;
    const std::unique_lock lock(g_ac_map_mtx);
    g_ac_map[address] = aircraft;
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16) |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The addresses of an offer (with GPS) or of a request (a volunteer).
std::vector<std::uint32_t> addresses_of(const Wire& references) {
    std::vector<std::uint32_t> addresses;
    if (references.id == mlat::kReferenceOffer) {
        constexpr std::size_t kOfferSize = 32;
        for (std::size_t at = 0; at + kOfferSize <= references.payload.size(); at += kOfferSize) {
            addresses.push_back(u32_at(references.payload, at));
        }
        return addresses;
    }
    const std::uint32_t count = u32_at(references.payload, 0);
    for (std::uint32_t i = 0; i < count; ++i) {
        addresses.push_back(u32_at(references.payload, 4 * (i + 1)));
    }
    return addresses;
}

TEST(MlatTimeReferences, JudgedOnTheTablesTimeWhateverTheProgramClock) {
    struct Row {
        const char* what;
        std::int64_t program_ahead;  // of the GPS time, seconds
        bool receiver_time;  // the stamp clock holds the receiver's time, else the program's
    };
    const Row rows[] = {
        // Never synchronised: the frames are stamped with the GPS time unjudged.
        {"the clock right", 0, true},
        {"the program clock 30 s ahead", 30, true},
        {"an hour ahead", 3600, true},
        {"30 s behind", -30, true},
        {"an hour behind", -3600, true},
        // Synchronised: the frames and the table are on the program clock.
        {"synchronised", 0, false},
        {"synchronised, the GPS time an hour off and refused", -3600, false},
    };
    for (const Row& row : rows) {
        for (const bool with_gps : {true, false}) {
            SCOPED_TRACE(std::string(row.what) + (with_gps ? ", offered" : ", volunteered"));
            clear_table();
            kivo::decoder::StampClock stamps;
            const auto start = Clock::now();
            std::int64_t stamped = kReceiverStart + row.program_ahead;
            if (row.receiver_time) {
                stamps.took_receiver_time(kReceiverStart * 1'000'000, start);
                stamped = kReceiverStart;
            }
            put(kFresh, stamped - 2);
            put(kStale, stamped - 60);
            put(kAhead, stamped + 60);

            StationTime time;
            // Real seconds, as the receiver's time goes on; only the schedule is the test's.
            time.program = [start, ahead = row.program_ahead](timeval& now) {
                const auto us =
                    std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start)
                        .count();
                now = {static_cast<time_t>(kReceiverStart + ahead + us / 1'000'000),
                       static_cast<suseconds_t>(us % 1'000'000)};
                return true;
            };
            time.stamps = &stamps;
            if (with_gps) {
                time.gps = std::make_shared<FixedGps>();
            }
            const auto listener = net_test::tcp_listener();
            const Station station(net_test::local_port(listener.get()), "tcp", {}, 0, kSecond,
                                  std::move(time));
            TcpSide server(net_test::accept_within(listener.get()));
            ASSERT_TRUE(server.register_station(1));  // time references asked for
            // The approved list answers the local one at once, so the exchange follows.
            ASSERT_TRUE(server.next(64));
            server.send(Wire{.type = 64, .payload = net_test::le32(kFresh)});
            // A station with no aircraft to offer sends nothing.
            const auto references = server.next(mlat::kTimeReference);
            if (!references) {
                ADD_FAILURE() << "no time references";
                continue;
            }
            EXPECT_EQ(references->id, with_gps ? mlat::kReferenceOffer : mlat::kReferenceRequest);
            EXPECT_EQ(addresses_of(*references), std::vector<std::uint32_t>{kFresh})
                << "neither the stale nor the one stamped ahead";
        }
    }
    clear_table();
}

}  // namespace
