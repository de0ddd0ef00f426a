// Feeds arbitrary bytes to the coverage statistics report as a records file.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libcommon/stats_report.h"

// Any file, from any offset, with every output selected: no read past the file, no crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    static std::FILE* sink = std::fopen("/dev/null", "w");
    std::FILE* file = fmemopen(const_cast<std::uint8_t*>(data + 1), size - 1, "rb");
    if (file == nullptr) {
        return 0;
    }
    stats::ReportRequest request;
    request.flags = 0xFFF;
    request.json = (data[0] & 1) != 0;
    request.offset = data[0] >> 4;
    request.reference_latitude = 50.0f;
    request.reference_longitude = -0.5f;
    request.address_filter = (data[0] & 2) != 0 ? 0x4840D6 : 0;
    request.callback = [](unsigned, float, float, unsigned) { return 0; };
    stats::read_stats(file, "fuzz", request, {sink, sink, 1700000000});
    std::fclose(file);
    return 0;
}
