// Feeds arbitrary bytes to the SNTP reply check as a reply to a request.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include <timekeeping/ntp_packet.h>

// The first eight bytes are the transmit time we "sent"; the rest is the reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 8) {
        return 0;
    }
    const libcommon::ntp::Timestamp sent{
        (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
            (std::uint32_t{data[2]} << 8) | data[3],
        (std::uint32_t{data[4]} << 24) | (std::uint32_t{data[5]} << 16) |
            (std::uint32_t{data[6]} << 8) | data[7]};
    const std::span<const std::uint8_t> reply(data + 8, size - 8);
    libcommon::ntp::Reply parsed;
    if (libcommon::ntp::check_reply(
            reply.first(std::min(reply.size(), libcommon::ntp::kMaxReplySize)), sent, parsed) ==
        libcommon::ntp::ReplyCheck::Accepted) {
        volatile double offset = (libcommon::ntp::seconds_between(parsed.receive, sent) +
                                  libcommon::ntp::seconds_between(parsed.transmit, sent)) /
                                 2.0;
        (void)offset;
    }
    return 0;
}
