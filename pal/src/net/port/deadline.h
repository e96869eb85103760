// POSIX side. The end of one dequeue's wait.
#pragma once

#include <chrono>
#include <climits>
#include <cstdint>

namespace pal::net {

class deadline {
    using steady = std::chrono::steady_clock;

public:
    // UINT32_MAX: no limit.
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

}  // namespace pal::net
