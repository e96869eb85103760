// POSIX side. Which receives of a shard's owner go into its ring a batch
// later: the policy beside the ring's mechanics (uring_ring). A receive asked
// for as its socket's echo goes out is kept back from the next enter that
// does not wait and queued by the one after, or by any enter that waits,
// whichever comes first. By then the peer's next message has mostly come, so
// the receive finishes in the submit instead of arming a poll and waking the
// thread for task work.
#pragma once

#include "uring_ring.h"

#include <atomic>
#include <vector>

namespace pal::net {

class held_receives {
public:
    explicit held_receives(uring_ring& ring) : m_ring(ring) {}

    void hold(const io_uring_sqe& entry);
    // Queues every held entry now.
    void release();
    // The same unless another thread holds the ring's queue (false): it may
    // be waiting for room that only the caller's harvest makes.
    bool try_release();
    // Enters the ring: when bWait, with every held entry and waiting up to
    // nTimeoutMs (-EBUSY, after submitting what is queued, when another
    // thread holds the queue); otherwise with those held the round before,
    // the ones of this round ripening for the next. uring_ring::enter's
    // results.
    int enter(bool bWait, int nTimeoutMs);
    // Entries queued or held.
    bool has_unsubmitted() const {
        return m_nHeld.load(std::memory_order_relaxed) != 0 || m_ring.has_queued();
    }
    // Entries held since the last enter.
    bool holds_new() const { return m_nHeldNew.load(std::memory_order_relaxed) != 0; }

private:
    // Under the ring's submit lock.
    void release_locked(std::vector<io_uring_sqe>& held);
    void release_all_locked();
    void publish_counts_locked();

    uring_ring& m_ring;
    // Under the ring's submit lock: the entries held this round, those that
    // have lived through one enter; their counts, written under it, are read
    // without it.
    std::vector<io_uring_sqe> m_heldNew;
    std::vector<io_uring_sqe> m_heldRipe;
    std::atomic<unsigned> m_nHeldNew{0};
    std::atomic<unsigned> m_nHeld{0};
};

}  // namespace pal::net
