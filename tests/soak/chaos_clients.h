// Clients that misbehave: each thread connects again and again and, at random,
// resets at once, resets in the middle of its stream or of the echo, closes
// its sending side, stops reading until the server stops too, or connects and
// closes. What does come back is still checked against what was sent.
#pragma once

#include <atomic>
#include <cstdint>

#include "faults.h"
#include "verified_clients.h"

namespace soak {

struct ChaosTally {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> resets{0};
    std::atomic<std::uint64_t> halfCloses{0};
    std::atomic<std::uint64_t> nonReaders{0};
    std::atomic<std::uint64_t> bytesVerified{0};
};

void RunChaosClient(std::uint64_t seed, Clock::time_point stopAt, ChaosTally& tally,
                    Faults& faults);

}  // namespace soak
