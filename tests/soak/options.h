// Command-line options of iocp-echo-soak.
#pragma once

#include <cstdint>

namespace soak {

struct Options {
    double seconds = 60;        // length of the mixed-traffic phase
    int verified = 200;         // clients that stream random data and check every byte
    int chaos = 4;              // threads that connect and misbehave at random
    int hold = 3000;            // idle clients that fill the server to its limit
    int extra = 20;             // connections beyond the limit, each to be closed
    double holdSeconds = 1;     // how long the limit is held
    int shutdownClients = 300;  // clients mid-transfer when "shutdown" is typed
    long rssLimitMiB = 512;     // peak resident memory allowed
    long rssGrowthMiB = 64;     // growth allowed after the pools have been filled once
    std::uint64_t seed = 1;
};

// Parses argv; prints usage and exits with status 2 on a bad or unknown flag.
Options ParseOptions(int argc, char** argv);

}  // namespace soak
