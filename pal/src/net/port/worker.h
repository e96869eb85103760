// POSIX side. A thread's state on the port it waits on (one per thread).
#pragma once

#include "local_ring.h"
#include "parked_stack.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace pal::net {

class port;

struct worker {
    // Where the thread is: in its handler, in the port's code, asleep on
    // its shards (epoll_wait, io_uring_enter or poll), or in its handler
    // while a standby takes its place (posters and the standby read it).
    enum : std::uint32_t { kHandling, kInPort, kInWait, kHeld };
    static std::uint32_t place_of(std::uint32_t nWord) { return nWord & kPlaceMask; }

    port* pPort = nullptr;        // holds a reference while set
    std::vector<unsigned> owned;  // shards it polls; the owners' table says whether still its own
    std::atomic<bool> bLostShard{false};  // another thread took one of them since it last looked
    int nTid = 0;                 // the kernel's id of the thread, for the standby's look at it
    bool bSpareRunning = false;   // counted in the port's running spares
    waiter parked;

    std::uint32_t word(std::memory_order order) const { return m_nWord.load(order); }

    // The thread comes into the port's code, a new dequeue, and so becomes
    // its ring's consumer again; it waits while a standby holds it out.
    void enter_port() {
        if (!try_enter_port()) wait_let_in();
        m_nCount += kNextCount;
    }
    // By the thread, in the port's code; kHandling when it leaves it.
    void set_place(std::uint32_t nPlace, std::memory_order order) {
        m_nWord.store(m_nCount | nPlace, order);
    }

    // By the standby, under the port's lock: holds the thread out of the
    // port's code if it is still in its handler with the word seen a tick
    // ago, and so becomes its ring's consumer until let_in. False when the
    // thread has moved on since.
    bool hold_out(std::uint32_t nSeen) {
        return m_nWord.compare_exchange_strong(nSeen, nSeen | kHeld, std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    void let_in() {
        m_nWord.store(m_nWord.load(std::memory_order_relaxed) & ~kPlaceMask,
                      std::memory_order_release);
    }

    // Leaves the port, flushing the kept packets to its shared queue, so none
    // is stranded when the thread ends.
    ~worker();

private:
    static constexpr std::uint32_t kPlaceMask = 3, kNextCount = 4;

    // Fails only while a standby holds the thread out.
    bool try_enter_port() {
        std::uint32_t nHandling = m_nCount;
        return m_nWord.compare_exchange_strong(nHandling, m_nCount + kNextCount + kInPort,
                                               std::memory_order_acquire,
                                               std::memory_order_relaxed);
    }
    // The hold lasts while the standby, under the port's lock, takes the
    // ring; should the standby lose its CPU meanwhile, this yields to it.
    [[gnu::noinline]] void wait_let_in();
    // The place in bits 0-1; above them a count moved on by every dequeue
    // (the standby watches it). Only the thread writes it, but for the
    // standby's hold_out and let_in, which swap kHandling and kHeld.
    std::atomic<std::uint32_t> m_nWord{kHandling};
    std::uint32_t m_nCount = 0;  // the word's count, the thread's own copy

public:
    // Last, so that the words above share a cache line with its indices.
    local_ring local;
};

}  // namespace pal::net
