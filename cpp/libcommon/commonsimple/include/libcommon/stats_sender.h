#pragma once

// The upload of the coverage statistics.

#include <curl/curl.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libcommon/stats_records.h>

namespace kivo::libcommon {
class ISimpleHttpClient;
}

// The upload of one period's coverage record to the statistics service, with a byte-bounded
// buffer of the records that could not be delivered.
//
// Record (little-endian): 03 03 03 03, u64 period start, u32 entry count, then per aircraft in
// ascending address order u32 address, u16 hits, u16 n, the current position and n earlier
// positions (i16 lat_q, i16 lon_q, u8 alt_q each, newest first).
namespace stats {

using Sha1Digest = std::array<std::uint32_t, 5>;

// One record: its period start, its digest and its bytes, borrowed or owned.
class QVXStatsRecord {
public:
    QVXStatsRecord() = default;
    QVXStatsRecord(std::uint32_t time, const Sha1Digest& digest) : time(time), digest(digest) {}

    // Borrows the bytes; an owned copy is released first.
    void set_local_buffer(const std::uint8_t* data, unsigned length);
    // A borrowing record copies its bytes; an owning one is left as it is.
    void make_buffer_permament();
    const std::uint8_t* buffer_data() const;
    unsigned buffer_length() const;
    bool owns_buffer() const { return m_view == nullptr; }

    std::uint32_t time = 0;
    Sha1Digest digest{};

private:
    const std::uint8_t* m_view = nullptr;
    unsigned m_view_length = 0;
    std::vector<std::uint8_t> m_owned;
};

// Records in arrival order, at most `limit` bytes in all: the oldest go first.
class QVXStatsRecordBuffer {
public:
    explicit QVXStatsRecordBuffer(unsigned limit) : m_limit(limit) {}

    // Takes a copy of borrowed bytes.
    void push(QVXStatsRecord&& record);
    void pop();
    const QVXStatsRecord& top() const { return m_records.front(); }
    bool empty() const { return m_records.empty(); }
    std::size_t size() const { return m_records.size(); }
    std::uint32_t total_bytes() const { return m_total; }

private:
    std::deque<QVXStatsRecord> m_records;
    std::uint32_t m_total = 0;
    std::uint32_t m_limit;
};

class QVXStatsSender {
public:
    static constexpr unsigned kRecordLimit = 130048;
    static constexpr unsigned kHeaderSize = 16;
    static constexpr unsigned kRetryBufferLimit = 16u * 1024 * 1024;
    static constexpr unsigned kRetriesPerPeriod = 3;
    static constexpr std::int64_t kMaxRecordAgeSeconds = 172800;

    enum class RecordSource : int { LIVE = 0, RETRIED = 1 };

    struct PostResult {
        bool accepted = false;
        CURLcode curl_code = CURLE_OK;
        long http_code = 0;
        std::string body;
    };

    // wall_clock (seconds since the epoch) ages the waiting records; null: the system clock.
    // The client (never null) takes answers of at most 64 KiB from then on.
    explicit QVXStatsSender(std::shared_ptr<kivo::libcommon::ISimpleHttpClient> client,
                            std::function<std::int64_t()> wall_clock = {});

    // A null host or path keeps the current value; a null identifier stores an empty text; a
    // prefix of 0 stores 'T'.
    void configure(const char* host, const char* path, const char* feed_identifier,
                   char radar_prefix);
    void use_http();

    PostResult post(const QVXStatsRecord& record, RecordSource source, long interval);
    // Builds the period's record and posts it, behind any waiting ones. True when the live
    // record was accepted, or the backlog was worked through without a refusal. Without a host
    // nothing is built, posted or kept, and the result is false.
    bool send_stats(const MINIACMAP& map, std::time_t period_start, std::time_t interval);

    // The record of a map in the sender's own area (borrowed, valid until the next build): the
    // entries that fit in kRecordLimit bytes, the header counting exactly those.
    QVXStatsRecord build_record(const MINIACMAP& map, std::uint32_t period_start);
    std::string url_for(const QVXStatsRecord& record, RecordSource source, long interval) const;

    const QVXStatsRecordBuffer& retry_buffer() const { return m_retry; }

private:
    bool send_backlog(long interval);

    char m_radar_prefix = 'T';
    std::string m_feed_identifier;
    std::string m_host;
    std::string m_path = "/new-stats/new-stats.php";
    std::string m_scheme = "https";
    std::vector<std::uint8_t> m_area;
    std::shared_ptr<kivo::libcommon::ISimpleHttpClient> m_client;
    QVXStatsRecordBuffer m_retry{kRetryBufferLimit};
    std::function<std::int64_t()> m_wall_clock;
};

}  // namespace stats
