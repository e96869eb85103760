// POSIX side. The packets a thread completed or harvested and will return
// itself, without the port's lock and without a wake-up.
#pragma once

#include "kernel/cpu_relax.h"
#include "packet.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace pal::net {

// Only a standby that takes the thread's shard over takes from another
// thread's ring, so the spin lock is uncontended but for that; it is a leaf
// (taken under a slot's lock or the port's, never the other way).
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

}  // namespace pal::net
