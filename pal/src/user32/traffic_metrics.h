// POSIX side. GET /metrics: the layer's traffic totals and the standard
// process figures in the Prometheus text format, version 0.0.4.
#pragma once

#include "net/traffic_counters.h"

#include <cstdint>
#include <string>

namespace pal::user32 {

struct process_figures {
    double dCpuSeconds = 0;
    std::uint64_t qwResidentBytes = 0;
    std::uint64_t qwVirtualBytes = 0;
    std::uint64_t qwOpenFds = 0;
    std::uint64_t qwMaxFds = 0;
    double dStartTimeSeconds = 0;  // Unix time
    std::uint64_t qwDebugMessagesDropped = 0;  // debug output the sink did not take
};

// This process's figures, from /proc and getrlimit.
process_figures read_process_figures();

std::string metrics_text(const pal::net::traffic::totals& traffic, const process_figures& process);

extern const char k_szMetricsContentType[];

}  // namespace pal::user32
