// The common interface the reader thread uses for every 1090 MHz receiver.

#pragma once

#include <cstdint>
#include <functional>

#include <libdecode/mode_s_message.h>

namespace kivo::decoder {

// The one interface through which the reader thread drives every 1090 MHz receiver.
class ReceiverDriverInterface {
public:
    virtual ~ReceiverDriverInterface() = default;

    // 0: `message` now holds a Mode-S frame; 1: no frame on this call; negative: the
    // connection has failed.
    virtual int get_message(kivo::libdecode::ModeSMessage& message) = 0;
    // 0 on success.
    virtual int configure() = 0;
    virtual int disconnect() = 0;
    virtual bool is_connected() const = 0;
    virtual std::uint64_t get_number_of_resyncs() const { return 0; }
    // Runs `hook` before every read of the transport that may wait, so a caller can hand on
    // what it collected from the input already read. False: the driver never runs it.
    virtual bool set_before_wait(std::function<void()> hook) {
        (void)hook;
        return false;
    }
};

}  // namespace kivo::decoder
