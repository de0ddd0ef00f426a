// Picks and starts the UAT reader for the UAT receiver types.

#include <sbs1tcp/uat/uat_reader_start.h>

#include <libcommon/monitor.h>
#include <libcommon/options.h>
#include <timekeeping/system_time_keeper.h>

namespace kivo::decoder {

// Turns a receiver type into a running UATReader, or into none for types that are not UAT.
// start_uat_reader picks the mode and port, builds the reader and starts it before handing over
// ownership; stop_uat_reader ends it.
bool is_uat_receiver_type(ReceiverType type) {
    return type == ReceiverType::UatUdp || type == ReceiverType::UatTcp;
}

std::unique_ptr<UATReader> start_uat_reader(ReceiverType type, UATReader::Push push,
                                            UATReader::Dependencies dependencies) {
    if (!is_uat_receiver_type(type)) {
        return nullptr;
    }
    const auto port = libcommon_impl::lc_arg_numeric<std::uint16_t>("uat-port", kDefaultUATPort);
    const UATReader::Mode mode =
        type == ReceiverType::UatTcp ? UATReader::Mode::TCP : UATReader::Mode::UDP;
    auto reader = std::make_unique<UATReader>(port, mode, std::move(push),
                                              timekeeping::SystemTimeKeeper::getInstance(),
                                              Monitor::instance().impl, std::move(dependencies));
    reader->start();
    return reader;
}

// Takes the owner's pointer by reference and leaves it null, so a second call, or one where no
// reader was started, does nothing.
void stop_uat_reader(std::unique_ptr<UATReader>& reader) {
    if (reader) {
        reader->stop();
        reader.reset();
    }
}

}  // namespace kivo::decoder
