// POSIX side. The port's shared queue: posts, packets that did not fit a
// thread's own ring, and the closed mark.
#pragma once

#include "packet.h"

#include <atomic>
#include <deque>

namespace pal::net {

// Changed under the port's lock. The attention word is read without it on
// every dequeue: it counts the queued packets, plus kClosed once closed, so
// 0 means there is nothing to look at. A poster writes it before it looks
// for a sleeping owner; an owner says it sleeps before it reads it.
class shared_queue {
public:
    bool needs_look(std::memory_order order) const { return m_nAttention.load(order) != 0; }
    bool empty() const { return m_items.empty(); }
    bool closed() const { return m_bClosed; }

    void push(const packet& p) {
        m_items.push_back(p);
        m_nAttention.fetch_add(1, std::memory_order_seq_cst);
    }
    bool pop(packet& out) {
        if (m_items.empty()) return false;
        out = m_items.front();
        m_items.pop_front();
        m_nAttention.fetch_sub(1, std::memory_order_relaxed);
        return true;
    }
    void close() {
        m_bClosed = true;
        m_nAttention.fetch_add(kClosed, std::memory_order_seq_cst);
    }

private:
    static constexpr int kClosed = 1 << 30;
    std::deque<packet> m_items;
    bool m_bClosed = false;
    std::atomic<int> m_nAttention{0};
};

}  // namespace pal::net
