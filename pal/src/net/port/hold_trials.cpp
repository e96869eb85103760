// POSIX side. The trials of holding receives, or not, epoch by epoch.
#include "hold_trials.h"

#include <time.h>

#include <algorithm>

namespace pal::net {
namespace {

std::uint64_t clock_ns(clockid_t clock) {
    timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::uint64_t hold_trials::monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }

// Every thread's, the kernel's work in them included: on loopback that is
// most of an echo.
std::uint64_t hold_trials::process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }

// chosen -> (every m_nGap epochs) trial -> after_trial -> chosen. The trial
// is judged against the mean of the chosen way's epochs on both sides of it,
// so a load that rises or falls steadily does not decide it.
void hold_trials::epoch_ended(double dCost) {
    switch (m_phase) {
        case phase::chosen:
            m_dBefore = dCost;
            if (++m_nSinceTrial >= m_nGap) {
                m_nSinceTrial = 0;
                m_phase = phase::trial;
                run(!m_bChosen);
            }
            return;
        case phase::trial:
            m_dTrial = dCost;
            m_phase = phase::after_trial;
            run(m_bChosen);
            return;
        case phase::after_trial:
            if (m_dTrial < (m_dBefore + dCost) / 2 * (1 - kMargin)) {
                m_bChosen = !m_bChosen;
                m_nGap = kFirstTrialGap;
                run(m_bChosen);
            } else {
                m_nGap = std::min(2 * m_nGap, kMaxTrialGap);
            }
            m_phase = phase::chosen;
            return;
    }
}

}  // namespace pal::net
