// What one worker thread counts, merged by the main thread at the end.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "histogram.h"

namespace echoload {

enum class fault { connect, mismatch, extra, closed, reset, socket, unfinished, count };

struct tally {
    uint64_t messages = 0;  // echoes completed inside the measured window
    histogram latency;      // their round trips, ns
    std::array<uint64_t, size_t(fault::count)> faults{};

    void merge(const tally& other);
    uint64_t errors() const;
};

// Counts a fault and describes it on stderr; only the first few descriptions
// of the process are printed, so a dead server does not flood the terminal.
void record_fault(tally& t, fault kind, uint32_t connection, const char* pszDetail);
// Number of fault descriptions that were counted but not printed.
uint64_t unprinted_faults();

}  // namespace echoload
