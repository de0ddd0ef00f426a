// Fuzzes the reading of the tarsk on-disk buffer files.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <kivo/proto/buffered_messages.pb.h>
#include <tarsk/on_disk_buffer.h>

// Any file body gives back some datagrams, never a crash; a body that protobuf reads as a whole
// gives back exactly its datagrams.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto datagrams = kivo::tarsk::parse_buffered_messages(body);
    kivo::proto::BufferedMessages whole;
    if (whole.ParseFromString(body)) {
        if (datagrams.size() != static_cast<std::size_t>(whole.message_size())) {
            std::abort();
        }
        for (int i = 0; i < whole.message_size(); ++i) {
            if (datagrams[static_cast<std::size_t>(i)] != whole.message(i)) {
                std::abort();
            }
        }
    }
    return 0;
}
