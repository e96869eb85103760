// POSIX side. One io_uring, mapped into memory and entered with raw
// syscalls: the mechanics only (which entries wait for a later enter is
// held_receives' policy). Any thread may queue entries, under the ring's
// submit lock; the kernel takes them when some thread enters the ring.
// Completions are read by one thread at a time, the one holding the harvest.
#pragma once

#include "../socket_table.h"  // slot_lock
#include "uring_mapping.h"

#include <linux/io_uring.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace pal::net {

class uring_ring {
public:
    uring_ring() = default;
    uring_ring(const uring_ring&) = delete;
    uring_ring& operator=(const uring_ring&) = delete;

    // 0, or the errno value of io_uring_setup or of the mappings.
    int open(unsigned nSqEntries, unsigned nCqEntries);
    int fd() const { return m_map.fd; }

    // Queues an entry; a full queue is first submitted to make room.
    void push(const io_uring_sqe& entry);
    // The lock every queued entry goes in under, and the queueing under it,
    // for a caller that queues several entries at once.
    slot_lock& submit_lock() { return m_submitLock; }
    void queue_locked(const io_uring_sqe& entry);
    // Submits every queued entry; when bWait, waits up to nTimeoutMs (-1: no
    // limit) for a completion, first flushing into the queue those the
    // kernel kept back while it was full. Returns 0, or -errno: -ETIME (the
    // time passed), -EINTR (a signal), -EBUSY or -EAGAIN (the kernel is short
    // of room or memory: harvest and come back). Any other failure stops the
    // program (fatal.h).
    int enter(bool bWait, int nTimeoutMs);
    // Entries queued and not yet submitted.
    bool has_queued() const;
    // Completions in the queue; completions the kernel keeps back for want
    // of room in it.
    bool has_completions() const;
    bool overflowed() const;

    // The harvest: false while another thread holds it.
    bool try_begin_harvest() { return !m_bHarvesting.exchange(true, std::memory_order_acquire); }
    void end_harvest() { m_bHarvesting.store(false, std::memory_order_release); }
    // Under the harvest: calls fn(cqe) for at most nMax completions, leaving
    // them in the queue.
    template <class Fn>
    void peek(unsigned nMax, Fn fn) const {
        unsigned nHead = __atomic_load_n(m_map.pCqHead, __ATOMIC_RELAXED);
        const unsigned nTail = __atomic_load_n(m_map.pCqTail, __ATOMIC_ACQUIRE);
        for (unsigned n = 0; nHead != nTail && n < nMax; ++nHead, ++n)
            fn(m_map.pCqes[nHead & m_map.nCqMask]);
    }
    // Under the harvest: calls fn(cqe) for at most nMax completions.
    template <class Fn>
    unsigned reap(unsigned nMax, Fn fn) {
        unsigned nHead = __atomic_load_n(m_map.pCqHead, __ATOMIC_RELAXED);
        const unsigned nTail = __atomic_load_n(m_map.pCqTail, __ATOMIC_ACQUIRE);
        unsigned nTaken = 0;
        for (; nHead != nTail && nTaken < nMax; ++nHead, ++nTaken)
            fn(m_map.pCqes[nHead & m_map.nCqMask]);
        __atomic_store_n(m_map.pCqHead, nHead, __ATOMIC_RELEASE);
        return nTaken;
    }

private:
    uring_mapping m_map;
    slot_lock m_submitLock;  // a leaf: taken under a slot's lock, nothing under it
    std::atomic<bool> m_bHarvesting{false};
};

}  // namespace pal::net
