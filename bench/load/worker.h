// One load thread: its own epoll loop over its share of the connections.
#pragma once

#include <atomic>
#include <cstdint>

#include "options.h"
#include "tally.h"

namespace echoload {

// Written by the main thread, read by the workers.
struct run_control {
    std::atomic<int> settled{0};               // connections whose connect succeeded or failed
    std::atomic<int> connected{0};             // of those, the ones that succeeded
    std::atomic<int> ended{0};                 // connections done with or failed
    std::atomic<int64_t> begin_ns{INT64_MAX};  // measured window; INT64_MAX: not yet set
    std::atomic<int64_t> end_ns{INT64_MAX};    // also the end of the run
};

// Runs connections first, first + step, ... below opt.connections until the
// end of the run, which the main thread sets.
tally run_worker(const options& opt, int first, int step, run_control& control);

}  // namespace echoload
