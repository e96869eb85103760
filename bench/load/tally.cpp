/*
 * Sums per-thread counts without locking, each worker filling its own tally, while one shared
 * atomic counter limits how many faults of the process are described on stderr.
 */
#include "tally.h"

#include <atomic>
#include <cstdio>

namespace echoload {

namespace {

constexpr uint64_t kPrintedFaults = 20;
std::atomic<uint64_t> g_faultsSeen{0};

const char* fault_name(fault kind) {
    // Indexed by fault, so the order must match the enum and a new kind needs its name here.
    static const char* const names[] = {"connect failed", "wrong byte", "bytes never sent",
                                        "closed early",   "reset",      "socket error",
                                        "unfinished"};
    return names[size_t(kind)];
}

}  // namespace

void tally::merge(const tally& other) {
    messages += other.messages;
    latency.merge(other.latency);
    for (size_t i = 0; i < faults.size(); ++i) faults[i] += other.faults[i];
}

uint64_t tally::errors() const {
    uint64_t n = 0;
    for (uint64_t f : faults) n += f;
    return n;
}

void record_fault(tally& t, fault kind, uint32_t connection, const char* pszDetail) {
    ++t.faults[size_t(kind)];
    // fetch_add returns the count before this fault, so 0 to 19 print and the 21st fault is only
    // counted.
    if (g_faultsSeen.fetch_add(1, std::memory_order_relaxed) < kPrintedFaults)
        std::fprintf(stderr, "echo-load: connection %u: %s: %s\n", connection, fault_name(kind),
                     pszDetail);
}

uint64_t unprinted_faults() {
    const uint64_t n = g_faultsSeen.load();
    return n > kPrintedFaults ? n - kPrintedFaults : 0;
}

}  // namespace echoload
