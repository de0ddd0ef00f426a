// The byte link between a GPS receiver and its decoder.

#pragma once

// The link to a GPS receiver.

#include <chrono>
#include <functional>

namespace kivo::positioning {

// Moves bytes between a GPS receiver and its decoder.
class PositioningDriverInterface {
public:
    using DataCallback = std::function<void(unsigned char*, unsigned)>;

    virtual ~PositioningDriverInterface() = default;

    // Opens the connection, waiting at most timeout.
    virtual bool connect_with_timeout(std::chrono::seconds timeout) = 0;
    virtual bool disconnect() = 0;
    // Releases what a closed connection left (threads, descriptors).
    virtual bool cleanup() = 0;
    virtual bool is_connected() const = 0;
    virtual bool send_to_device(const unsigned char* data, unsigned len) = 0;
    // The function that receives incoming bytes, on the driver's thread.
    virtual void register_data_callback(DataCallback callback) = 0;
    // Cuts short a connect wait in progress and every later one, so an owner that is
    // stopping never waits out a time-out. Permanent: a stopped owner makes a new driver.
    virtual void interrupt() {}
};

// Stands in where no byte stream exists (the Radarcape's GPS arrives inside the
// receiver's own stream): always connected, ignores everything.
class JetvisionPositioningDummyDriver final : public PositioningDriverInterface {
public:
    bool connect_with_timeout(std::chrono::seconds) override { return true; }
    bool disconnect() override { return true; }
    bool cleanup() override { return true; }
    bool is_connected() const override { return true; }
    bool send_to_device(const unsigned char*, unsigned) override { return true; }
    void register_data_callback(DataCallback) override {}
};

}  // namespace kivo::positioning
