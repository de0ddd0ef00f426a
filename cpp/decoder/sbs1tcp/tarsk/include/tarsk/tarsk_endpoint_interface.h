// The contract between the tarsk controller and its control endpoint.

#pragma once

#include <string>
#include <vector>

namespace kivo::tarsk {

// What the controller asks of the feed's control endpoint, which connects to the service and
// carries the datagrams upstream.
class ITarskEndpoint {
public:
    virtual ~ITarskEndpoint() = default;

    virtual void initialize() = 0;
    virtual void config_reloaded() = 0;
    virtual void terminate() = 0;
    // One datagram for the data stream; never waits for the network.
    virtual void send_receiver_data(std::string datagram) = 0;
    // Set while a data stream is set up. Any thread.
    virtual bool has_data_connection() const = 0;
};

// What the endpoint tells the controller about the frames the service wants, from its own
// thread.
class ITarskControllerUpdates {
public:
    virtual void update_selective_adsb_list(std::vector<unsigned int> addresses) = 0;
    virtual void update_selected_df_mask(unsigned int mask) = 0;

protected:
    ~ITarskControllerUpdates() = default;
};

}  // namespace kivo::tarsk
