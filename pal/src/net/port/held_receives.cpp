// POSIX side. Holding receives back a batch, and letting them go.
#include "held_receives.h"

#include <cerrno>
#include <mutex>

namespace pal::net {

void held_receives::hold(const io_uring_sqe& entry) {
    std::lock_guard<slot_lock> lock(m_ring.submit_lock());
    m_heldNew.push_back(entry);
    publish_counts_locked();
}

// Only the submit lock's holder writes the counts, so plain stores do; the
// readers without the lock only choose whether to take it.
void held_receives::publish_counts_locked() {
    m_nHeldNew.store(m_heldNew.size(), std::memory_order_relaxed);
    m_nHeld.store(m_heldNew.size() + m_heldRipe.size(), std::memory_order_relaxed);
}

void held_receives::release_locked(std::vector<io_uring_sqe>& held) {
    for (const io_uring_sqe& entry : held) m_ring.queue_locked(entry);
    held.clear();
}

void held_receives::release_all_locked() {
    release_locked(m_heldRipe);
    release_locked(m_heldNew);
    publish_counts_locked();
}

void held_receives::release() {
    std::lock_guard<slot_lock> lock(m_ring.submit_lock());
    release_all_locked();
}

// Looks under the lock even when the counts read 0: an entry held by a
// thread that owned the shard a moment ago is seen by its new owner's wait.
bool held_receives::try_release() {
    if (!m_ring.submit_lock().try_lock()) return false;
    release_all_locked();
    m_ring.submit_lock().unlock();
    return true;
}

int held_receives::enter(bool bWait, int nTimeoutMs) {
    slot_lock& lock = m_ring.submit_lock();
    if (bWait) {
        if (!try_release()) {
            m_ring.enter(false, 0);
            return -EBUSY;
        }
    } else if (m_nHeld.load(std::memory_order_relaxed) != 0 && lock.try_lock()) {
        release_locked(m_heldRipe);
        m_heldRipe.swap(m_heldNew);
        publish_counts_locked();
        lock.unlock();
    }
    return m_ring.enter(bWait, nTimeoutMs);
}

}  // namespace pal::net
