// Writes and reads the MLAT link's packets, checking lengths before every field.

#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <libcommon/packet.h>
#include <libdecode/mode_s_message.h>
#include <sbs1tcp/mlat/mlat_sync_messages.h>

// The payloads of the MLAT link, written and read field by field (little-endian numbers, IEEE
// floats). Every reader checks the payload length the header gives before it reads a field.
namespace kivo::decoder::mlat {

// Packet types of the MLAT link.
inline constexpr std::uint8_t kRegistration = 67;  // 'C'
inline constexpr std::uint8_t kRegistrationAnswer = 5;
inline constexpr std::uint8_t kAircraftList = 64;
inline constexpr std::uint8_t kFrameBatch = 71;      // 'G'
inline constexpr std::uint8_t kTimestampError = 72;  // 'H'
inline constexpr std::uint8_t kTimeReference = 74;   // 'J'
inline constexpr std::uint8_t kServerSwitch = 75;    // 'K'

// Ids of the time-reference packets.
inline constexpr std::uint8_t kReferenceRequest = 0;
inline constexpr std::uint8_t kReferenceOffer = 1;
inline constexpr std::uint8_t kReferenceAnswer = 3;

inline constexpr std::size_t kMaxListed = 325;  // addresses of one aircraft list
inline constexpr std::size_t kMaxOffers = 40;
inline constexpr std::size_t kMaxRequested = 255;
inline constexpr std::size_t kHostSize = 128;

struct Registration {
    float latitude = 0;
    float longitude = 0;
    double altitude = 0;  // the position source's, sent truncated toward zero
    std::string nickname;
    std::string mac;
    bool volunteer = false;
    bool force_timesync = false;
};

struct RegistrationAnswer {
    bool time_sync = false;    // run the time-reference exchange
    bool adsb_verify = false;  // send a rotating share of aircraft without approval
    std::uint32_t session = 0;
};

struct ServerSwitch {
    std::string host;
    std::uint16_t port = 0;
    std::uint32_t validity_seconds = 0;
};

void write_registration(sPacket& packet, const Registration& registration);
// An entry of the local aircraft list: the address, and with a recent position bit 31 and the
// low 4 bits of NIC.
std::uint32_t local_list_entry(std::uint32_t address, bool recent_position, std::uint8_t nic);
// At most kMaxListed entries go.
void write_local_list(sPacket& packet, std::span<const std::uint32_t> entries);
// At most kMaxOffers offers go.
void write_reference_offers(sPacket& packet, std::span<const mlat_message_sync_offer> offers);
// At most kMaxRequested addresses go.
void write_reference_request(sPacket& packet, std::span<const std::uint32_t> addresses);

// Each reader returns nothing for a packet of another type or one too short for its fields.
std::optional<RegistrationAnswer> read_registration_answer(const sPacket& packet);
// The approved addresses: the first kMaxListed that the payload holds.
std::optional<std::vector<std::uint32_t>> read_approved_list(const sPacket& packet);
// The server's time references; the count is bounded by the addresses the payload holds, and
// none counts as no answer.
std::optional<mlat_message_sync_request> read_reference_answer(const sPacket& packet);
std::optional<std::int32_t> read_timestamp_error(const sPacket& packet);
// Only a switch the station can follow: a host that ends within its field and is not empty, a
// port and a validity.
std::optional<ServerSwitch> read_server_switch(const sPacket& packet);

// The frame batch that the processing thread fills: one packet reused for every batch.
class FrameBatch {
public:
    static constexpr std::uint16_t kHeaderLength = 8;
    static constexpr std::uint16_t kShortRecord = 12;
    static constexpr std::uint16_t kLongRecord = 20;
    static constexpr std::uint32_t kMaxOffset = 250;  // seconds past the base time

    // Appends the frame; an empty batch starts at its second. False, with nothing changed, when
    // the frame does not fit the open batch: its second lies more than kMaxOffset after the
    // base time or before it, or the packet is full. The caller sends the batch then.
    bool add(const kivo::libdecode::ModeSMessage& frame, std::uint32_t address,
             bool sync_candidate);
    // The packet with type, count and base time filled in, ready to send.
    sPacket& seal();
    void clear();

    std::uint32_t count() const { return m_count; }
    std::uint32_t base_time() const { return m_base; }
    std::uint16_t length() const { return m_length; }

private:
    sPacket m_packet;
    std::uint32_t m_count = 0;
    std::uint32_t m_base = 0;
    std::uint16_t m_length = kHeaderLength;
};

}  // namespace kivo::decoder::mlat
