// POSIX side. The standby: one parked thread that ticks while owners are
// busy and finds an owner blocked in its handler, whose shard it then takes
// over (the port moves the shard and the owner's kept packets to it).
#pragma once

#include "shard_owners.h"

#include <atomic>
#include <vector>

namespace pal::net {

// The tick, and how many ticks without any owner's progress put the standby
// to sleep without a tick until an owner next has work (an idle port uses no
// CPU).
constexpr int kTickMs = 1;
constexpr int kQuietTicks = 20;

// Under the port's lock, but for deep() and current(), which dequeues and
// requests read without it.
class standby {
public:
    explicit standby(unsigned nShards) : m_seen(nShards) {}

    worker* current() const { return m_pCurrent.load(std::memory_order_relaxed); }
    // The parked stack passes over this waiter while another waits.
    const waiter* spare() const {
        worker* pCurrent = current();
        return pCurrent ? &pCurrent->parked : nullptr;
    }
    void appoint(worker& self) {
        m_pCurrent.store(&self, std::memory_order_relaxed);
        m_nQuietTicks = 0;
    }
    void dismiss() { m_pCurrent.store(nullptr, std::memory_order_relaxed); }

    // Whether it sleeps without a tick; leave_deep says whether it did.
    bool deep() const { return m_bDeep.load(std::memory_order_relaxed); }
    bool leave_deep() { return m_bDeep.exchange(false, std::memory_order_relaxed); }

    // One tick of self, the standby: the shard of an owner that is blocked
    // inside its handler and has not dequeued since the last tick, which it
    // then holds out of the port's code for the caller to let in, or -1.
    int patrol(const shard_owners& owners, const worker& self);
    // The shard changed hands: its owner is seen afresh at the next tick.
    void forget(unsigned nShard) { m_seen[nShard].pOwner = nullptr; }

private:
    // Each shard's owner and its place and dequeue count, as seen one tick ago.
    struct seen {
        const worker* pOwner = nullptr;
        std::uint32_t nWord = 0;
    };
    std::vector<seen> m_seen;
    std::atomic<worker*> m_pCurrent{nullptr};
    int m_nQuietTicks = 0;  // ticks without any owner's progress
    std::atomic<bool> m_bDeep{false};
};

}  // namespace pal::net
