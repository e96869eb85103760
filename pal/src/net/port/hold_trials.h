// POSIX side. Whether the shard owners hold their receives back a batch
// (held_receives) or queue them with their echo's send, decided by trial.
// Holding spares the kernel a poll per receive, but an echo then takes two
// of the owner's batches instead of one, and the peers sleep more often
// between replies, woken at the cost of the server's CPUs. Which costs less
// depends on the machine and the load, so the trials measure it: the
// process' CPU time per completion over epochs of kEpochNs or more; every
// so many epochs one runs the other way, which is taken when it cost less
// than the epochs on either side of it by kMargin. A trial that loses
// doubles the wait for the next one, up to kMaxTrialGap epochs.
#pragma once

#include <atomic>
#include <cstdint>

namespace pal::net {

class hold_trials {
public:
    static constexpr std::uint64_t kEpochNs = 100'000'000;
    static constexpr unsigned kClockEvery = 1024;  // completions of shard 0 per look at the clock
    static constexpr unsigned kFirstTrialGap = 4;  // epochs of the chosen way between trials
    static constexpr unsigned kMaxTrialGap = 32;
    static constexpr double kMargin = 0.04;

    explicit hold_trials(bool bHold = true) : m_bHold(bHold), m_bChosen(bHold) {}

    // The way in force now; read on every receive of an owner.
    bool holding() const { return m_bHold.load(std::memory_order_relaxed); }
    // Under shard 0's harvest, once it took nTaken completions; nTotal()
    // gives the completions of every shard so far. Ends an epoch when its
    // time has passed.
    template <class Total>
    void shard0_harvested(unsigned nTaken, Total nTotal) {
        if (nTaken < m_nUntilClock) {
            m_nUntilClock -= nTaken;
            return;
        }
        m_nUntilClock = kClockEvery;
        look(nTotal);
    }
    // An epoch ended at dCost CPU ns per completion (or a test says so). By
    // one thread at a time, each ordered after the last.
    void epoch_ended(double dCost);

private:
    template <class Total>
    void look(Total nTotal);
    static std::uint64_t monotonic_ns();
    static std::uint64_t process_cpu_ns();
    void run(bool bHold) { m_bHold.store(bHold, std::memory_order_relaxed); }

    std::atomic<bool> m_bHold;
    // The decision.
    bool m_bChosen;
    enum class phase { chosen, trial, after_trial } m_phase = phase::chosen;
    unsigned m_nGap = kFirstTrialGap;
    unsigned m_nSinceTrial = 0;
    double m_dBefore = 0;  // the chosen way's last epoch; every trial follows one
    double m_dTrial = 0;
    // The epoch under way.
    unsigned m_nUntilClock = kClockEvery;
    std::uint64_t m_nStartNs = 0;  // 0: none yet
    std::uint64_t m_nStartCpuNs = 0;
    std::uint64_t m_nStartTotal = 0;
};

template <class Total>
void hold_trials::look(Total nTotal) {
    const std::uint64_t nNowNs = monotonic_ns();
    if (m_nStartNs != 0 && nNowNs - m_nStartNs < kEpochNs) return;
    const std::uint64_t nCpuNs = process_cpu_ns();
    const std::uint64_t nCompleted = nTotal();
    if (m_nStartNs != 0 && nCompleted != m_nStartTotal) {
        epoch_ended(static_cast<double>(nCpuNs - m_nStartCpuNs) /
                    static_cast<double>(nCompleted - m_nStartTotal));
    }
    m_nStartNs = nNowNs;
    m_nStartCpuNs = nCpuNs;
    m_nStartTotal = nCompleted;
}

}  // namespace pal::net
