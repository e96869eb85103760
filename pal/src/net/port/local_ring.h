// POSIX side. The packets a thread completed or harvested and will return
// itself, without the port's lock and without a wake-up.
#pragma once

#include "packet.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace pal::net {

// One producer, the thread, which pushes from its handler too; one consumer
// at a time: the thread while it is in the port's code, or a standby that
// holds it out of there (worker::hold_out) while it is stuck in its handler.
// So neither end takes a lock: each index has one writer at a time, the
// tail's release publishes a packet and the head's release frees its cell.
class local_ring {
public:
    static constexpr std::uint32_t kSize = 512;

    // False when full: the caller posts the packet instead.
    bool push(const packet& p) {
        const std::uint32_t nTail = m_nTail.load(std::memory_order_relaxed);
        if (nTail - m_nHead.load(std::memory_order_acquire) == kSize) return false;
        m_items[nTail % kSize] = p;
        m_nTail.store(nTail + 1, std::memory_order_release);
        return true;
    }
    // Pushes batch[nFrom..]; returns how many fitted.
    int push(const packet_batch& batch, int nFrom) {
        const std::uint32_t nTail = m_nTail.load(std::memory_order_relaxed);
        const std::uint32_t nRoom = kSize - (nTail - m_nHead.load(std::memory_order_acquire));
        std::uint32_t nPushed = 0;
        for (int i = nFrom; i < batch.size() && nPushed < nRoom; ++i, ++nPushed) {
            m_items[(nTail + nPushed) % kSize] = batch[i];
        }
        m_nTail.store(nTail + nPushed, std::memory_order_release);
        return static_cast<int>(nPushed);
    }
    // By the consumer.
    bool pop(packet& out) {
        const std::uint32_t nHead = m_nHead.load(std::memory_order_relaxed);
        if (nHead == m_nTail.load(std::memory_order_acquire)) return false;
        out = m_items[nHead % kSize];
        m_nHead.store(nHead + 1, std::memory_order_release);
        return true;
    }
    // Everything, for a standby that takes the owner's place.
    void take_all(std::vector<packet>& out) {
        packet p;
        while (pop(p)) out.push_back(p);
    }

private:
    std::atomic<std::uint32_t> m_nHead{0}, m_nTail{0};
    packet m_items[kSize];
};

}  // namespace pal::net
