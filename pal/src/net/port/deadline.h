// POSIX side. The end of one dequeue's wait.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>

namespace pal::net {

// The wait is counted from the first look at the clock, which the dequeue
// takes when it is about to wait: one that finds a packet at once reads none.
class deadline {
    using steady = std::chrono::steady_clock;

public:
    // UINT32_MAX: no limit.
    explicit deadline(std::uint32_t dwMilliseconds) : m_dwMilliseconds(dwMilliseconds) {}

    // Milliseconds left, rounded up so that a wait never ends early; -1: no limit.
    int remaining_ms() {
        if (m_dwMilliseconds == UINT32_MAX) return -1;
        const auto left = time_left();
        if (left <= steady::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() {
        return m_dwMilliseconds != UINT32_MAX && time_left() <= steady::duration::zero();
    }

private:
    steady::duration time_left() {
        const steady::time_point now = steady::now();
        if (!m_end) m_end = now + std::chrono::milliseconds(m_dwMilliseconds);
        return *m_end - now;
    }

    const std::uint32_t m_dwMilliseconds;
    std::optional<steady::time_point> m_end;  // set at the first look at the clock
};

}  // namespace pal::net
