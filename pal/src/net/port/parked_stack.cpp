// POSIX side. The LIFO stack of parked threads and their futex words.
#include "parked_stack.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

namespace pal::net {

void sleep_on(std::atomic<std::uint32_t>& word, int nMilliseconds) {
    timespec limit{nMilliseconds / 1000, (nMilliseconds % 1000) * 1000000L};
    syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nMilliseconds < 0 ? nullptr : &limit, nullptr,
            0);
}

// The word was set under the port's lock; a waiter that saw it first has
// left, and a wake on its word is then a spurious one it tolerates.
void wake(waiter& w) {
    syscall(SYS_futex, &w.nWoken, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

waiter* parked_stack::pop(const waiter* pSpare) {
    waiter** ppAt = &m_pTop;
    if (*ppAt == nullptr) return nullptr;
    if (*ppAt == pSpare && (*ppAt)->pNext != nullptr) ppAt = &(*ppAt)->pNext;
    waiter* pWaiter = *ppAt;
    *ppAt = pWaiter->pNext;
    pWaiter->nWoken.store(1, std::memory_order_release);
    return pWaiter;
}

void parked_stack::unlink(waiter& w) {
    for (waiter** ppAt = &m_pTop; *ppAt != nullptr; ppAt = &(*ppAt)->pNext) {
        if (*ppAt == &w) {
            *ppAt = w.pNext;
            return;
        }
    }
}

}  // namespace pal::net
