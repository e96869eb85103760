// Monotonic time in nanoseconds, the one time base of the load generator.
#pragma once

#include <cstdint>
#include <ctime>

namespace echoload {

inline int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace echoload
