// The server at its limit of 3000 clients: idle connections fill it, the
// connections beyond the limit must be closed by the server, every held
// client must still be served, and once they are released the count shown by
// the status page must come back to 0.
#pragma once

#include <cstdint>

#include "faults.h"
#include "server_process.h"

namespace soak {

struct CapacityRun {
    int hold = 3000;
    int extra = 20;
    double holdSeconds = 1;
    std::uint64_t seed = 1;
};

// Returns the number of clients that were held and served.
int HoldAtLimit(e2e::ServerProcess& server, const CapacityRun& run, Faults& faults);

// Waits, bounded, for control 1005 of the status page to show `count`.
bool ExpectConnectionCount(e2e::ServerProcess& server, long count, Faults& faults,
                           const char* when);

}  // namespace soak
