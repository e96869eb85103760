// POSIX side. Threads parked on the port, most recent first (a real
// completion port wakes the last waiter first, which keeps caches warm and
// idle threads asleep). Each parks on a futex word of its own.
#pragma once

#include <atomic>
#include <cstdint>

namespace pal::net {

// A parked thread: its word turns 1 when a waker pops it.
struct waiter {
    std::atomic<std::uint32_t> nWoken{0};
    waiter* pNext = nullptr;
};

// Sleeps while the word is 0, up to nMilliseconds (-1: no limit).
void sleep_on(std::atomic<std::uint32_t>& word, int nMilliseconds);
// Wakes the thread asleep on the waiter's word, if any.
void wake(waiter& w);

// Under the port's lock. A waiter is on the stack from push until it is popped
// (its word set to 1) or unlinked by itself after a time-out.
class parked_stack {
public:
    bool empty() const { return m_pTop == nullptr; }
    void push(waiter& w) {
        w.nWoken.store(0, std::memory_order_relaxed);
        w.pNext = m_pTop;
        m_pTop = &w;
    }
    // Pops the most recent waiter, passing over pSpare while another waits
    // (the standby stays on watch), and sets its word; null when none.
    waiter* pop(const waiter* pSpare);
    void unlink(waiter& w);

private:
    waiter* m_pTop = nullptr;
};

}  // namespace pal::net
