// Control packets: result, hello, key, wait, time, keep-alives, administrative requests and the
// aircraft-data packets.
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "libcommon/cprotocol.h"

namespace {

// Packets start in make(), get their payload written at fixed offsets and leave through send();
// the administrative request alone goes out through sendDatagram(). The keep-alive calls then read
// a single packet and reduce it to a return code, with isOK() also storing the counters that a
// PT_STATS answer brings. Both aircraft-data calls meet in sendAcPacket(), which advances
// m_ac_sequence and m_ac_sent, and the next statistics keep-alive reports the two. A log-in zeroes
// them when it gets its session key.
constexpr std::size_t kMaxHelloText = 1395;
constexpr std::size_t kMaxResultLength = 1294;
constexpr std::size_t kNoopStatCap = 1300;
constexpr std::uint8_t kNoopStatFill = 0xDD;
constexpr std::size_t kStampSize = ctimestamp::kPackedSize;

sPacket make(std::uint8_t type, std::uint16_t length = 0, std::uint8_t id = 0) {
    sPacket p;
    p.setType(type);
    p.setId(id);
    p.setLength(length);
    return p;
}

}  // namespace

// The id tells the receiver whether text follows the four time bytes: it becomes 1 with text, and
// loginTCP() picks its log-in type by it. A text of 10 characters gives a length of 4 + 10 + 1 =
// 15, terminator included.
int cprotocol::hello(const char* text) {
    sPacket p = make(PT_HELLO, 4);
    p.writeU32(0, static_cast<std::uint32_t>(std::time(nullptr)));
    if (text != nullptr) {
        const std::size_t n = std::strlen(text);
        if (n > kMaxHelloText) {
            errno = EMSGSIZE;
            return remember(-1);
        }
        std::memcpy(p.payload.data() + 4, text, n + 1);
        p.setLength(static_cast<std::uint16_t>(4 + n + 1));
        p.setId(1);
    }
    return send(&p);
}

// A time-out, which awaitPacket() reports as 0, becomes an error with errno set to ETIMEDOUT, so a
// silent peer looks like a failed link to both keep-alive calls.
int cprotocol::awaitKeepaliveAnswer(sPacket* answer) {
    const int got = awaitPacket(answer, m_timeouts.keepalive);
    if (got == 0) {
        errno = ETIMEDOUT;
        return remember(-1);
    }
    return got;
}

int cprotocol::noop() {
    sPacket p = make(PT_NOOP);
    if (const int sent = send(&p); sent <= 0) {
        return sent;
    }
    sPacket answer;
    if (const int got = awaitKeepaliveAnswer(&answer); got <= 0) {
        return got;
    }
    return answer.type() == PT_RESULT && answer.length() >= 1 && answer.payload[0] == 1 ? 1 : -1;
}

sPacket cprotocol::noop_stat_packet(std::uint8_t n, long value) const {
    std::size_t length = 12 + 200 * std::size_t{n};
    // Each step of n adds 200 bytes of padding to the 12 bytes of counters: n = 6 gives 1212,
    // while n = 7 would give 1412 and is cut to 1300.
    if (length > kNoopStatCap - 1) {
        length = kNoopStatCap;
    }
    sPacket p = make(PT_NOOP_STAT, static_cast<std::uint16_t>(length));
    // The fill covers the whole payload, so it has to come before the three values that overwrite
    // its first 12 bytes.
    std::fill_n(p.payload.begin(), length, kNoopStatFill);
    p.writeU32(0, m_ac_sequence);
    p.writeU32(4, m_ac_sent);
    p.writeU32(8, static_cast<std::uint32_t>(value));
    return p;
}

int cprotocol::noop_stat_async(std::uint8_t n, long value) {
    sPacket p = noop_stat_packet(n, value);
    const int sent = send(&p);
    return sent > 0 ? 1 : sent;
}

int cprotocol::noop_stat() {
    // A keep-alive that could not be sent cannot be answered: fail now, not after the wait.
    if (const int sent = noop_stat_async(0, 0); sent <= 0) {
        return sent < 0 ? sent : -1;
    }
    return noop_stat_wait();
}

// The code -1000 marks a peer that did answer, but with a refusal or something unusable; failures
// of the link itself are returned as awaitKeepaliveAnswer() gives them.
int cprotocol::noop_stat_wait() {
    sPacket answer;
    if (const int got = awaitKeepaliveAnswer(&answer); got <= 0) {
        return got;
    }
    if (answer.type() == PT_RESULT || answer.type() == PT_STATS) {
        if (answer.type() == PT_RESULT && answer.length() < 4) {
            return -1000;
        }
        return isOK(&answer) ? 1 : -1000;
    }
    return -1000;
}

int cprotocol::sendKey(std::uint32_t key, std::uint8_t id) {
    sPacket p = make(PT_KEY, 4, id);
    p.writeU32(0, key);
    return send(&p);
}

int cprotocol::sendResult(int code, const char* text) {
    // Without text the length stays 5, which judgeLogin() takes as a result with no message.
    sPacket p = make(PT_RESULT, 5);
    p.writeI32(0, code);
    if (text != nullptr) {
        const std::size_t n = std::strlen(text);
        if (n + 6 > kMaxResultLength) {
            errno = EMSGSIZE;
            return remember(-1);
        }
        // Just the n characters are copied, so both trailing zeros must already be in the fresh
        // payload. The text "full" gives 4 + 6 = 10 bytes.
        std::memcpy(p.payload.data() + 4, text, n);
        p.setLength(static_cast<std::uint16_t>(n + 6));  // code, text, terminator, one more zero
    }
    return send(&p);
}

int cprotocol::sendWait() {
    sPacket p = make(PT_WAIT);
    return send(&p);
}

int cprotocol::sendTime(std::optional<timeval> when) {
    timeval now{};
    if (when) {
        now = *when;
    } else {
        ::gettimeofday(&now, nullptr);
    }
    sPacket p = make(PT_TIME, 8);
    p.writeI32(0, static_cast<std::int32_t>(now.tv_sec));
    p.writeI32(4, static_cast<std::int32_t>(now.tv_usec));
    return send(&p);
}

// Sends one datagram with the caller's value in the session field. A type outside the PT_ADMIN
// range throws a string literal, whereas a bad length, missing data or a mode other than UDP
// returns -1.
int cprotocol::sendAdminRequest(std::uint8_t type, std::uint32_t value, const void* data,
                                int length) {
    if (type < PT_ADMIN_FIRST || type > PT_ADMIN_LAST) {
        throw "Method should only be used for PT_ADMIN messages";
    }
    if (length < 0 || length > static_cast<int>(sPacket::kMaxPayload) ||
        (data == nullptr && length > 0) || m_mode != PROTO_MODE::UDP) {
        return -1;
    }
    sPacket p = make(type, static_cast<std::uint16_t>(length));
    p.setMagic(sPacket::kMagic);
    p.setSession(value);
    std::array<std::uint8_t, sPacket::kHeaderSize + sPacket::kMaxPayload> wire;
    std::memcpy(wire.data(), p.header.data(), sPacket::kHeaderSize);
    if (length > 0) {
        std::memcpy(wire.data() + sPacket::kHeaderSize, data, static_cast<std::size_t>(length));
    }
    return remember(
        sendDatagram(wire.data(), sPacket::kHeaderSize + static_cast<std::size_t>(length)));
}

int cprotocol::send_ac_stats(std::uint32_t a, std::uint32_t b) {
    sPacket p = make(PT_STATS, 8);
    p.writeU32(0, a);
    p.writeU32(4, b);
    return send(&p);
}

int cprotocol::send_ac_data(std::span<const AC> records, const ctimestamp& stamp) {
    return sendAcPacket(PT_AC_DATA, PT_AC_DATA_TRUNK, records, {}, stamp);
}

int cprotocol::send_ac_data_meta(std::span<const AC> records, std::span<const AC_METADATA> metadata,
                                 const ctimestamp& stamp) {
    // sendAcPacket() checks the count against the records only, so a short metadata span has to be
    // turned away here.
    if (metadata.size() < stamp.getCount()) {
        return -1;
    }
    return sendAcPacket(PT_AC_DATA_META, PT_AC_DATA_META_TRUNK, records, metadata, stamp);
}

int cprotocol::sendAcPacket(std::uint8_t plain_type, std::uint8_t trunk_type,
                            std::span<const AC> records, std::span<const AC_METADATA> metadata,
                            const ctimestamp& stamp) {
    const bool with_metadata = plain_type == PT_AC_DATA_META;
    const std::size_t per_record = AC::kSize + (with_metadata ? AC_METADATA::kSize : 0);
    const std::size_t count = stamp.getCount();
    // 43 records fit (21 with metadata); the count field of the stamp could ask for more.
    if (count > (sPacket::kMaxPayload - kStampSize) / per_record || count > records.size()) {
        errno = EMSGSIZE;
        return remember(-1);
    }
    sPacket p = make(plain_type, static_cast<std::uint16_t>(kStampSize + per_record * count));
    stamp.writePacked(std::span<std::uint8_t, kStampSize>(p.payload.data(), kStampSize));
    for (std::size_t i = 0; i < count; ++i) {
        records[i].write(std::span<std::uint8_t, AC::kSize>(
            p.payload.data() + kStampSize + AC::kSize * i, AC::kSize));
    }
    for (std::size_t i = 0; with_metadata && i < count; ++i) {
        // Metadata follows the last record instead of alternating with the records: with count =
        // 2, entry 1 starts after the stamp, two records and one metadata entry.
        const std::size_t at = kStampSize + AC::kSize * count + AC_METADATA::kSize * i;
        metadata[i].write(
            std::span<std::uint8_t, AC_METADATA::kSize>(p.payload.data() + at, AC_METADATA::kSize));
    }
    // On a trunk the id field holds the sub-id, so m_ac_sequence does not move. Elsewhere it holds
    // the low 8 bits of the sequence, and number 256 goes out as id 0.
    if (m_mode == PROTO_MODE::UDP_TRUNK) {
        p.setType(trunk_type);
        p.setId(m_trunk_sub_id);
        p.setTrunkId(m_trunk_id);
    } else {
        ++m_ac_sequence;
        p.setId(static_cast<std::uint8_t>(m_ac_sequence));
    }
    // Counted before sending, so the total includes packets whose send fails.
    ++m_ac_sent;
    const int sent = send(&p);
    return sent > 0 ? 1 : sent;
}

bool cprotocol::isOK(sPacket* packet) {
    if (packet->type() == PT_RESULT) {
        const auto code = packet->readI32(0);
        return code && *code >= 0;
    }
    if (packet->type() == PT_STATS) {
        const auto a = packet->readU32(0);
        const auto b = packet->readU32(4);
        // Both values must be readable before a member changes, so a short packet leaves the old
        // counters in place.
        if (!a || !b) {
            return false;
        }
        m_stats_a = *a;
        m_stats_b = *b;
        m_udp_permitted = true;
        return true;
    }
    return false;
}
