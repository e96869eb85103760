// POSIX side. What the waiting code shares: a dequeue's deadline and the
// futex sleep of a parked thread.
#pragma once

#include "port_worker.h"

#include <chrono>
#include <climits>

namespace pal::net {

// The standby's tick, and how many ticks without progress put it to sleep
// until an owner has work again (so an idle port uses no CPU).
constexpr int kTickMs = 1;
constexpr int kQuietTicks = 20;

class port::deadline {
    using steady = std::chrono::steady_clock;

public:
    explicit deadline(std::uint32_t dwMilliseconds)
        : m_bEndless(dwMilliseconds == UINT32_MAX),
          m_end(m_bEndless ? steady::time_point{}
                           : steady::now() + std::chrono::milliseconds(dwMilliseconds)) {}

    // Milliseconds left, rounded up so that a wait never ends early; -1: no limit.
    int remaining_ms() const {
        if (m_bEndless) return -1;
        const auto left = m_end - steady::now();
        if (left <= steady::duration::zero()) return 0;
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    bool passed() const { return !m_bEndless && steady::now() >= m_end; }

private:
    const bool m_bEndless;
    const steady::time_point m_end;
};

// Sleeps while the word is 0, up to nMilliseconds (-1: no limit).
void sleep_on(std::atomic<std::uint32_t>& word, int nMilliseconds);

}  // namespace pal::net
