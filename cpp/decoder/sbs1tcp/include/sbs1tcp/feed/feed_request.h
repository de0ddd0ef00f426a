// Builds the request that asks the service for this receiver's feed configuration.

#pragma once

#include <string>

namespace kivo::decoder {

// What the feed-configuration request tells the service about the receiver and its host.
struct FeedRequestFacts {
    bool mlat = false;       // MLAT is to run
    std::string os;          // the build's operating system
    std::string os_runtime;  // the running system's version
    std::string version;     // the program's
    std::string local_ips;   // the host's addresses, comma-separated; may be empty
    std::string receiver;    // the receiver option, else the receiver type's name
    int piaware = 0;         // 0: none found

    static FeedRequestFacts from_globals();
};

// The request's query text after the version: "&system=" and the facts, each value
// percent-encoded.
std::string feed_request_extra(const FeedRequestFacts& facts);

}  // namespace kivo::decoder
