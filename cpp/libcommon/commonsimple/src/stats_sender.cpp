// Builds the coverage statistics uploads, posts them and keeps a backlog of the failed ones.

#include "libcommon/stats_sender.h"

#include <chrono>
#include <string_view>

#include <fmt/format.h>

#include "libcommon/answer_members.h"
#include "libcommon/console_logger.h"
#include "libcommon/sha1.h"
#include "libcommon/simple_curl.h"
#include "libcommon/util_encoding.h"

namespace stats {

namespace {

// Turns coverage maps into binary records, posts them with identifying query values, and holds
// refused ones for later periods. send_stats builds a record in the shared m_area; with no backlog
// it is posted straight from there, otherwise it joins m_retry behind the older ones and
// send_backlog posts from the front. A record begins as a view into m_area and becomes an owned
// copy when pushed, which has to happen before the next build_record overwrites the area. An empty
// host makes send_stats return before anything is built.
constexpr std::uint8_t kFormatVersion = 0x03;
// Room for one record and the few bytes a cut entry is checked against.
constexpr unsigned kAreaMargin = 64;

// Stores the least significant byte first whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01. The caller provides four writable bytes.
void put_u32(std::uint8_t* dst, std::uint32_t v) {
    for (unsigned i = 0; i < 4; ++i) {
        dst[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

std::int64_t system_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// RFC 3986 percent-encoding of one query value.
std::string url_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, so bytes from 0x80 up stay positive and print as two hex digits. Of the base64
        // characters, '+', '/' and '=' become %2B, %2F and %3D.
        const auto byte = static_cast<unsigned char>(c);
        const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                                (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' ||
                                byte == '_' || byte == '~';
        if (unreserved) {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

// Needs a successful transfer and a body ending in "OK\n"; other text may precede that ending. The
// HTTP status plays no part here and is only passed on in PostResult.
bool is_accepted(const kivo::libcommon::HttpResponse& response) {
    const std::string_view body = response.body;
    return response.curl_code == CURLE_OK && body.size() > 2 && body.ends_with("OK\n");
}

}  // namespace

// Borrows the bytes: the record is valid only while they stay alive and unchanged, or until
// make_buffer_permament copies them.
void QVXStatsRecord::set_local_buffer(const std::uint8_t* data, unsigned length) {
    m_owned.clear();
    m_owned.shrink_to_fit();
    m_view = data;
    m_view_length = length;
}

void QVXStatsRecord::make_buffer_permament() {
    // A null view means the record already owns its bytes, so a second call changes nothing.
    if (m_view == nullptr) {
        return;
    }
    m_owned.assign(m_view, m_view + m_view_length);
    m_view = nullptr;
    m_view_length = 0;
}

const std::uint8_t* QVXStatsRecord::buffer_data() const {
    return m_view != nullptr ? m_view : m_owned.data();
}

unsigned QVXStatsRecord::buffer_length() const {
    return m_view != nullptr ? m_view_length : static_cast<unsigned>(m_owned.size());
}

// Copies the bytes before queueing, then evicts from the front until the total fits. With a limit
// of 100 and records of 40 and 50 bytes, pushing 30 gives 120, so the 40 goes and 80 remain. A
// record that alone exceeds the limit is evicted too, leaving the buffer empty.
void QVXStatsRecordBuffer::push(QVXStatsRecord&& record) {
    record.make_buffer_permament();
    m_total += record.buffer_length();
    m_records.push_back(std::move(record));
    while (m_total > m_limit && !m_records.empty()) {
        pop();
    }
}

void QVXStatsRecordBuffer::pop() {
    // The length must be subtracted while the front record still exists; callers make sure there
    // is one.
    m_total -= m_records.front().buffer_length();
    m_records.pop_front();
}

QVXStatsSender::QVXStatsSender(std::shared_ptr<kivo::libcommon::ISimpleHttpClient> client,
                               std::function<std::int64_t()> wall_clock)
    : m_area(kRecordLimit + kAreaMargin),
      m_client(std::move(client)),
      m_wall_clock(wall_clock ? std::move(wall_clock)
                              : std::function<std::int64_t()>(system_seconds)) {
    // The service answers a few bytes; a runaway answer must not fill the memory.
    m_client->set_answer_cap(kivo::libcommon::kMaxAnswerBytes);
}

// A null host or path keeps the current value, whereas a null identifier clears it and a zero
// prefix becomes 'T'. A repeated call must therefore pass the identifier again.
void QVXStatsSender::configure(const char* host, const char* path, const char* feed_identifier,
                               char radar_prefix) {
    if (host != nullptr) {
        m_host = host;
    }
    if (path != nullptr) {
        m_path = path;
    }
    m_feed_identifier = feed_identifier != nullptr ? feed_identifier : "";
    m_radar_prefix = radar_prefix != 0 ? radar_prefix : 'T';
}

void QVXStatsSender::use_http() {
    m_scheme = "http";
}

// The returned record points into m_area, so it must be posted or pushed before another one is
// built.
QVXStatsRecord QVXStatsSender::build_record(const MINIACMAP& map, std::uint32_t period_start) {
    std::uint8_t* area = m_area.data();
    for (unsigned i = 0; i < 4; ++i) {
        area[i] = kFormatVersion;
    }
    put_u32(area + 4, period_start);
    put_u32(area + 8, 0);
    unsigned written = kHeaderSize;
    std::uint32_t entries = 0;
    for (const auto& [address, ac] : map) {
        const unsigned bytes = ac.write_memory(area + written, kRecordLimit - written);
        if (bytes == 0) {
            break;  // full: no later entry is written, and the count says so
        }
        written += bytes;
        ++entries;
    }
    // The count is known only after the loop and must be in place before hashing, because the
    // digest covers header and entries alike.
    put_u32(area + 12, entries);

    SHA1 sha;
    sha.Input(area, written);
    Sha1Digest digest{};
    sha.Result(digest.data());
    QVXStatsRecord record(period_start, digest);
    record.set_local_buffer(area, written);
    return record;
}

std::string QVXStatsSender::url_for(const QVXStatsRecord& record, RecordSource source,
                                    long interval) const {
    std::uint32_t key = 0;
    // The first four identifier bytes form a little-endian key: "abcd" gives 0x64636261. A shorter
    // identifier leaves the key at 0, and i1 is then just the time in hex.
    if (m_feed_identifier.size() >= 4) {
        for (unsigned i = 0; i < 4; ++i) {
            key |= static_cast<std::uint32_t>(static_cast<unsigned char>(m_feed_identifier[i]))
                   << (8 * i);
        }
    }
    const Sha1Digest& d = record.digest;
    // The time appears twice, masked with the key in hex as i1 and plain in decimal as i2. Zero
    // padding keeps the digest at 40 hex digits.
    return fmt::format(
        "{}://{}{}?i1={:x}&i2={}&i3={:08x}{:08x}{:08x}{:08x}{:08x}&i4={}&i5={}&i6={}&i7={}&v=3",
        m_scheme, m_host, m_path, key ^ record.time, record.time, d[0], d[1], d[2], d[3], d[4],
        url_value(util::base64_encode(m_feed_identifier)),
        url_value(std::string_view(&m_radar_prefix, 1)), static_cast<int>(source), interval);
}

QVXStatsSender::PostResult QVXStatsSender::post(const QVXStatsRecord& record, RecordSource source,
                                                long interval) {
    kivo::libcommon::HttpResponse response =
        m_client->post(url_for(record, source, interval), record.buffer_data(),
                       record.buffer_length(), "application/binary");
    PostResult result;
    // Judged before the body is moved out of the response below.
    result.accepted = is_accepted(response);
    result.curl_code = response.curl_code;
    result.http_code = response.http_code;
    result.body = std::move(response.body);
    return result;
}

bool QVXStatsSender::send_stats(const MINIACMAP& map, std::time_t period_start,
                                std::time_t interval) {
    if (m_host.empty()) {
        return false;
    }
    QVXStatsRecord record = build_record(map, static_cast<std::uint32_t>(period_start));
    const long interval_seconds = static_cast<long>(interval);
    if (m_retry.empty()) {
        const PostResult result = post(record, RecordSource::LIVE, interval_seconds);
        if (result.accepted) {
            kivo::libcommon::info("[stats]sent {} bytes", record.buffer_length());
        } else {
            kivo::libcommon::error("[stats] {}", curl_easy_strerror(result.curl_code));
            m_retry.push(std::move(record));
        }
        return result.accepted;
    }
    // Queued behind the older records so that periods are posted in order; this one then goes out
    // as RETRIED, if its turn comes in this pass.
    m_retry.push(std::move(record));
    return send_backlog(interval_seconds);
}

// Handles at most kRetriesPerPeriod records, and expired ones use up that allowance too. The first
// refusal ends the pass and leaves its record at the front for the next period. True means that no
// post was refused, not that the backlog is empty.
bool QVXStatsSender::send_backlog(long interval) {
    const std::int64_t now = m_wall_clock();
    unsigned sent_records = 0;
    std::uint64_t sent_bytes = 0;
    for (unsigned handled = 0; handled < kRetriesPerPeriod && !m_retry.empty(); ++handled) {
        const QVXStatsRecord& oldest = m_retry.top();
        const std::int64_t age = now - static_cast<std::int64_t>(oldest.time);
        if (age > kMaxRecordAgeSeconds) {
            kivo::libcommon::error("[stats]discarding old stats (-{} hours)", age / 3600);
            m_retry.pop();
            continue;
        }
        const PostResult result = post(oldest, RecordSource::RETRIED, interval);
        if (!result.accepted) {
            kivo::libcommon::error("[stats] {}", curl_easy_strerror(result.curl_code));
            return false;
        }
        ++sent_records;
        // oldest refers into the buffer, so its length is read before pop destroys it.
        sent_bytes += oldest.buffer_length();
        m_retry.pop();
    }
    if (sent_records > 0) {
        kivo::libcommon::info("[stats]sent {} bytes over {} messages", sent_bytes, sent_records);
    }
    return true;
}

}  // namespace stats
