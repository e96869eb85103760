// POSIX side. The contended halves of the futex word lock (lock_word.h).
#include "lock_word.h"

#include "cpu_relax.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pal::lock_word {

void lock_contended(std::int32_t* pWord, std::uint32_t nSpins) {
    for (std::uint32_t i = 0; i < nSpins; ++i) {
        if ((__atomic_load_n(pWord, __ATOMIC_RELAXED) & kHeld) == 0 && try_lock(pWord)) return;
        cpu_relax();
    }
    // Setting both bits before sleeping makes the holder's unlock wake a
    // sleeper; the word is this thread's once the held bit was clear.
    constexpr std::int32_t kHeldWithSleepers = kHeld | kSleepers;
    while ((__atomic_exchange_n(pWord, kHeldWithSleepers, __ATOMIC_ACQUIRE) & kHeld) != 0) {
        syscall(SYS_futex, pWord, FUTEX_WAIT_PRIVATE, kHeldWithSleepers, nullptr, nullptr, 0);
    }
}

// The word is kSleepers: free, and a thread may sleep on it. It goes back to
// 0 unless a thread took it meanwhile (that one's unlock then wakes in turn),
// so that the next unlock is the fast one again; the sleeper woken marks the
// word for any others as it takes it.
void unlock_contended(std::int32_t* pWord) {
    std::int32_t nSleepers = kSleepers;
    __atomic_compare_exchange_n(pWord, &nSleepers, 0, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
    syscall(SYS_futex, pWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace pal::lock_word
