#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "tarsk/tarsk_endpoint_interface.h"

namespace kivo::tarsk {

// Stands in for the control endpoint while the build has none: it never connects, so the feed
// has no data stream, and the datagrams handed to it are counted and dropped.
class PendingTarskEndpoint final : public ITarskEndpoint {
public:
    void initialize() override;
    void config_reloaded() override {}
    void terminate() override {}
    void send_receiver_data(std::string datagram) override;
    bool has_data_connection() const override { return false; }

    std::uint64_t dropped_datagrams() const { return m_dropped.load(); }

private:
    std::atomic<std::uint64_t> m_dropped{0};
    std::atomic<bool> m_told{false};
};

}  // namespace kivo::tarsk
