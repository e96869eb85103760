// POSIX side. A thread's state on the port it waits on (one per thread).
#pragma once

#include "kernel/cpu_relax.h"
#include "port.h"

#include <unistd.h>

#include <cstddef>

namespace pal::net {

// The packets a thread completed or harvested and will return itself. Only a
// standby that takes the thread's shard over takes them from another thread,
// so the spin lock is uncontended but for that; it is a leaf (taken under a
// slot's lock or the port's, never the other way).
class local_ring {
public:
    static constexpr std::uint32_t kSize = 512;

    // False when full: the caller posts the packet instead.
    bool push(const packet& p) {
        guard g(m_bBusy);
        if (m_nTail - m_nHead == kSize) return false;
        m_items[m_nTail++ % kSize] = p;
        m_nCount.store(m_nTail - m_nHead, std::memory_order_relaxed);
        return true;
    }
    // Pushes batch[nFrom..]; returns how many fitted.
    int push(const packet_batch& batch, int nFrom) {
        guard g(m_bBusy);
        int i = nFrom;
        for (; i < batch.size() && m_nTail - m_nHead < kSize; ++i) {
            m_items[m_nTail++ % kSize] = batch[i];
        }
        m_nCount.store(m_nTail - m_nHead, std::memory_order_relaxed);
        return i - nFrom;
    }
    // The owner's look without the lock is exact for its own pushes; a
    // standby's take only makes it take the lock and find nothing.
    bool pop(packet& out) {
        if (m_nCount.load(std::memory_order_relaxed) == 0) return false;
        guard g(m_bBusy);
        if (m_nHead == m_nTail) return false;
        out = m_items[m_nHead++ % kSize];
        m_nCount.store(m_nTail - m_nHead, std::memory_order_relaxed);
        return true;
    }
    // Everything, for a standby that takes the owner's place.
    void take_all(std::vector<packet>& out) {
        guard g(m_bBusy);
        while (m_nHead != m_nTail) out.push_back(m_items[m_nHead++ % kSize]);
        m_nCount.store(0, std::memory_order_relaxed);
    }

private:
    class guard {
    public:
        explicit guard(std::atomic<bool>& bBusy) : m_bBusy(bBusy) {
            while (m_bBusy.exchange(true, std::memory_order_acquire)) {
                while (m_bBusy.load(std::memory_order_relaxed)) cpu_relax();
            }
        }
        ~guard() { m_bBusy.store(false, std::memory_order_release); }

    private:
        std::atomic<bool>& m_bBusy;
    };
    std::atomic<bool> m_bBusy{false};
    std::atomic<std::uint32_t> m_nCount{0};  // m_nTail - m_nHead
    std::uint32_t m_nHead = 0, m_nTail = 0;
    packet m_items[kSize];
};

// The thread's dealings with the port it waits on. Its packets are flushed to
// the shared queue when it turns to another port or ends, so none is stranded.
struct port::worker {
    port* pPort = nullptr;        // holds a reference while set
    std::vector<unsigned> owned;  // shards it polls; pOwner says whether still its own
    // Where the thread is: in its handler, in the port's code, or asleep in
    // epoll_wait/poll on its shards (posters and the standby read it).
    enum : int { kHandling, kInPort, kInWait };
    std::atomic<int> nState{kHandling};
    int nTid = 0;  // the kernel's id of the thread, for the standby's look at it
    std::atomic<std::uint32_t> nSeq{0};  // moved on by every dequeue (the standby watches it)
    bool bSpareRunning = false;          // counted in m_nSparesRunning
    local_ring local;
    waiter parked;

    ~worker() { leave(); }

    void join(port* pNew) {
        if (pPort == pNew) return;
        leave();
        pNew->add_ref();
        pPort = pNew;
        nTid = static_cast<int>(gettid());
        owned.reserve(pNew->m_shards.size());
    }

    void leave() {
        if (pPort == nullptr) return;
        pPort->give_up_shards(*this);
        packet p;
        while (local.pop(p)) pPort->post(p);
        pPort->release();
        pPort = nullptr;
    }

    // Drops the shards another thread took over; true while any is left.
    bool keep_owned() {
        for (std::size_t i = 0; i < owned.size();) {
            if (pPort->m_shards[owned[i]].pOwner.load(std::memory_order_relaxed) == this) {
                ++i;
            } else {
                owned[i] = owned.back();
                owned.pop_back();
            }
        }
        return !owned.empty();
    }

    void set_spare_running(bool bNow) {
        if (bNow == bSpareRunning) return;
        pPort->m_nSparesRunning.fetch_add(bNow ? 1 : -1, std::memory_order_relaxed);
        bSpareRunning = bNow;
    }
};

}  // namespace pal::net
