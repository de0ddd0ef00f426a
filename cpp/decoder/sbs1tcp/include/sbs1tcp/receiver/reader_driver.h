// Adapts each receiver driver to the reader thread's connect-and-read cycle.

#pragma once

#include <memory>
#include <string>

#include <libcommon/stop_signal.h>
#include <sbs1tcp/receiver/receiver_driver_interface.h>
#include <sbs1tcp/settings/receiver_globals.h>

namespace kivo::decoder {

// One receiver driver as the reader thread drives it: the frame source plus the connect form
// and the extra steps of its receiver type.
class ReaderDriver {
public:
    virtual ~ReaderDriver() = default;
    virtual ReceiverDriverInterface& driver() = 0;
    // Prints the connecting line and connects; 0 connected.
    virtual int connect(const std::string& connection) = 0;
    // SBS-1 receivers: the radio-off message (util_disable_radio); nothing for the others.
    virtual void disable_radio() {}
    virtual bool is_sbs1() const { return false; }
    virtual std::string display_name() const = 0;
};

// The SBS-1 drivers of receiver types 1 and 2; null for the other types.
std::unique_ptr<ReaderDriver> make_sbs1_reader_driver(ReceiverType type,
                                                      const kivo::libcommon::StopSignal& stop);

}  // namespace kivo::decoder
