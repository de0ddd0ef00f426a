// Packs Mode-S frames into compressed raw chunks for recordings.

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <utility>

#include "libdecode/mode_s_message.h"
#include "sbs1tcp/raw_format/chunk_format.h"
#include "sbs1tcp/raw_format/chunk_output.h"
#include "sbs1tcp/raw_format/chunk_payload.h"
#include "sbs1tcp/raw_format/icao24_lookup_table.h"
#include "sbs1tcp/raw_format/raw_dictionary.h"

namespace kivo::decoder::raw_writer {

// Packs Mode-S frames into raw frame chunks on an output stream it does not own. It keeps one
// chunk open and writes it when it is full or its owner flushes; every chunk decodes on its
// own. Not synchronised: one thread uses an instance. `push` allocates nothing.
template <std::size_t MaxChunkSize, RawWriterRSSI Rssi, RawWriterTS Ts, RawWriterWM Wm>
class RawWriter {
    static_assert(MaxChunkSize > 0 && MaxChunkSize <= kMaxPlainPayload);

public:
    explicit RawWriter(std::ostream& out) : RawWriter(out, raw_dictionary::Dictionary()) {}

    // With another dictionary than the built-in one (empty: none).
    RawWriter(std::ostream& out, std::span<const std::byte> dictionary)
        : m_payload(MaxChunkSize + kMaxRecordSize),
          m_output(out, dictionary, MaxChunkSize + MaxChunkSize / 8) {}

    // Appends one frame; frames without an address or of a format the chunk does not hold are
    // ignored. Writes the chunk once it holds 65,535 messages, reaches the maximum size or
    // holds 256 addresses.
    void push(const libdecode::ModeSMessage& message) {
        const std::uint32_t address = message.get_addr();
        if (address == 0 || !is_df_supported(static_cast<unsigned char>(message.get_df()))) {
            return;
        }
        const auto entry = m_addresses.register_address(address);
        const unsigned index_in_group = m_count % 8;
        if (index_in_group == 0) {
            m_payload.start_bitmap();
        }
        if (entry.is_new) {
            m_payload.mark_new_address(index_in_group);
        }
        const std::uint64_t timestamp = timestamp_of(message);
        m_payload.write_timestamp(timestamp - m_last_timestamp);
        m_last_timestamp = timestamp;
        if constexpr (Rssi == RawWriterRSSI::WithSignalLevel) {
            m_payload.write_one(message.signal_level);
        }
        m_payload.write_frame_body(message, address, entry);
        ++m_count;
        if (m_count == kMaxMessagesPerChunk || m_payload.size() >= MaxChunkSize ||
            m_addresses.size() == kMaxAddressesPerChunk) {
            flush(false);
        }
    }

    // Writes the open chunk (also an empty one) and starts a new one. The callback, unless
    // suppressed, runs once the chunk is on the stream and still sees its message count.
    void flush(bool suppress_callback) {
        m_output.write(kFlags, m_count, m_payload.bytes());
        if (!suppress_callback && m_flush_callback) {
            m_flush_callback();
        }
        reset();
    }

    // Drops the open chunk without writing it.
    void reset() {
        m_addresses.clear();
        m_payload.clear();
        m_count = 0;
        m_last_timestamp = 0;
    }

    void set_flush_callback(std::function<void()> callback) {
        m_flush_callback = std::move(callback);
    }

    std::uint16_t num_messages() const { return m_count; }
    static constexpr std::size_t max_chunk_size() { return MaxChunkSize; }
    bool is_df_supported(unsigned char df) const { return is_stored_df(df); }

    std::uint64_t stored_plain_chunks() const { return m_output.stored_plain_chunks(); }
    std::uint64_t failed_writes() const { return m_output.failed_writes(); }

private:
    static constexpr std::uint8_t kFlags = chunk_flags(Rssi, Ts);

    static std::uint64_t timestamp_of(const libdecode::ModeSMessage& message) {
        if constexpr (Ts == RawWriterTS::ReceiverNanosecondsOfDay) {
            return std::uint64_t{message.seconds_of_day} * 1'000'000'000 + message.nanoseconds;
        } else if constexpr (Ts == RawWriterTS::ReceiverMillisecondsOfDay) {
            return std::uint64_t{message.seconds_of_day} * 1000 + message.nanoseconds / 1'000'000;
        } else {
            const std::int64_t milliseconds = std::int64_t{message.receive_time.tv_sec} * 1000 +
                                              message.receive_time.tv_usec / 1000;
            return static_cast<std::uint64_t>(milliseconds);
        }
    }

    Icao24LookUpTable m_addresses;
    detail::ChunkPayload m_payload;
    std::uint16_t m_count = 0;
    std::uint64_t m_last_timestamp = 0;
    std::function<void()> m_flush_callback;
    detail::ChunkOutput m_output;
};

// Raw recordings: receiver milliseconds of day, no signal level; up to 64 KiB a chunk.
using RecordingRawWriter = RawWriter<65536, RawWriterRSSI::NoSignalLevel,
                                     RawWriterTS::ReceiverMillisecondsOfDay, RawWriterWM::Default>;
// Tarsk datagrams: receive time in milliseconds since 1970, no signal level; one datagram.
using TarskRawWriter = RawWriter<1500, RawWriterRSSI::NoSignalLevel,
                                 RawWriterTS::ReceiveTimeMilliseconds, RawWriterWM::Default>;

}  // namespace kivo::decoder::raw_writer
