// Clients that stream random data through the echo server and check every
// byte that comes back, in order. Each writes in random chunks without
// waiting for the echo (up to a window ahead), ends its connection after a
// random total and connects again, until the stop time; then it stops
// writing and waits for the echo of everything it sent.
#pragma once

#include <atomic>
#include <cstdint>

#include "faults.h"
#include "wait.h"

namespace soak {

using e2e::Clock;
using e2e::Millis;

struct StreamTally {
    std::atomic<std::uint64_t> bytesVerified{0};
    std::atomic<std::uint64_t> connections{0};  // connections ended after all bytes came back
    std::atomic<int> open{0};                   // connections now open
};

struct VerifiedSettings {
    int clients = 0;
    std::uint64_t seed = 1;
    Clock::time_point stopAt;
    // During a shutdown the server ends connections and refuses new ones: a
    // connection that ends is then no fault, only a wrong byte is.
    bool serverMayClose = false;
};

void RunVerifiedClients(const VerifiedSettings& settings, StreamTally& tally, Faults& faults);

}  // namespace soak
