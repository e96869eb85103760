// POSIX side. The packets a thread completed or harvested and will return
// itself, without the port's lock and without a wake-up.
#pragma once

#include "packet.h"

#include <atomic>
#include <cstdint>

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
    // Packets pushed in one go by the producer: written to the free cells,
    // then published together.
    class batch {
    public:
        explicit batch(local_ring& ring)
            : m_ring(ring),
              m_nTail(ring.m_nTail.load(std::memory_order_relaxed)),
              m_nRoom(kSize - (m_nTail - ring.m_nHead.load(std::memory_order_acquire))) {}
        std::uint32_t size() const { return m_nAdded; }
        std::uint32_t room() const { return m_nRoom - m_nAdded; }
        // Only while there is room.
        void add(const packet& p) { m_ring.m_items[(m_nTail + m_nAdded++) % kSize] = p; }
        void publish() { m_ring.m_nTail.store(m_nTail + m_nAdded, std::memory_order_release); }

    private:
        local_ring& m_ring;
        const std::uint32_t m_nTail, m_nRoom;
        std::uint32_t m_nAdded = 0;
    };

    // By the consumer.
    bool pop(packet& out) {
        const std::uint32_t nHead = m_nHead.load(std::memory_order_relaxed);
        if (nHead == m_nTail.load(std::memory_order_acquire)) return false;
        out = m_items[nHead % kSize];
        m_nHead.store(nHead + 1, std::memory_order_release);
        return true;
    }

private:
    std::atomic<std::uint32_t> m_nHead{0}, m_nTail{0};
    packet m_items[kSize];
};

}  // namespace pal::net
