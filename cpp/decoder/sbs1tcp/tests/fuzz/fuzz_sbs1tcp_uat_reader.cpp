// Feeds arbitrary bytes to the UAT reader as the demodulator would send them. Input byte 0 picks
// the transport: even text over TCP, cut into receives of byte 1 (plus one) bytes; odd one
// datagram (the rest of the input).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <libcommon/cring.h>
#include <libcommon/impl/monitor_impl.h>
#include <libcommon/stop_signal.h>
#include <sbs1tcp/uat/uat_reader.h>
#include <timekeeping/system_time_keeper.h>

namespace {

using kivo::decoder::UATReader;

struct Rig {
    cring<UATReader::RingElement, 64> ring{true};
    libcommon_impl::MonitorImpl monitor{[] { return std::int64_t{0}; }, "/nonexistent/"};
    kivo::libcommon::StopSignal stop;
    timekeeping::SystemTimeKeeper clock;
    UATReader reader{10978, UATReader::Mode::TCP, ring, clock, monitor, dependencies()};

    kivo::decoder::UATReaderDependencies dependencies() {
        kivo::decoder::UATReaderDependencies d;
        d.print = [](const std::string&) {};
        d.stop = &stop;
        return d;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    if (size < 2) {
        return 0;
    }
    if ((data[0] & 1) != 0) {
        if (const auto frame = kivo::decoder::udp_frame_t::parse({data + 1, size - 1})) {
            rig.reader.process_one_raw_frame(*frame);
        }
        return 0;
    }
    const std::size_t receive = std::size_t{data[1]} + 1;
    std::string buffer;
    for (std::size_t at = 2; at < size; at += receive) {
        const std::size_t n = std::min(receive, size - at);
        buffer.append(reinterpret_cast<const char*>(data + at), n);
        rig.reader.process_ascii_buffer(buffer);
        if (buffer.size() > UATReader::kMaxLineLength) {
            __builtin_trap();  // the line buffer must stay bounded
        }
    }
    // The next input starts at a line's beginning.
    buffer = "\n";
    rig.reader.process_ascii_buffer(buffer);
    return 0;
}
