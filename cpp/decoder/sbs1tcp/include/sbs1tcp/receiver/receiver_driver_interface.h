#pragma once

#include <cstdint>

#include <libdecode/mode_s_message.h>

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
};
