/*
 * Fills the endpoint's place without sending: initialize warns once, however often it is called,
 * and each datagram is counted and discarded.
 */
#include "tarsk/pending_endpoint.h"

#include <fmt/core.h>

namespace kivo::tarsk {

void PendingTarskEndpoint::initialize() {
    if (!m_told.exchange(true)) {
        fmt::print(
            "[w]TarskEndpoint::initialize(): This build has no tarsk control endpoint; the feed's "
            "datagrams are dropped\n");
    }
}

void PendingTarskEndpoint::send_receiver_data(std::string) {
    ++m_dropped;
}

}  // namespace kivo::tarsk
