// POSIX side. The contended half of the futex word lock.
#include "lock_word.h"

#include "cpu_relax.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace pal::lock_word {

void lock_contended(std::int32_t* pWord, std::uint32_t nSpins) {
    for (std::uint32_t i = 0; i < nSpins; ++i) {
        if (__atomic_load_n(pWord, __ATOMIC_RELAXED) == 0 && try_lock(pWord)) return;
        cpu_relax();
    }
    // Marking the word 2 before sleeping makes the holder's unlock wake a sleeper.
    while (__atomic_exchange_n(pWord, 2, __ATOMIC_ACQUIRE) != 0) {
        syscall(SYS_futex, pWord, FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
}

void wake_one(std::int32_t* pWord) {
    syscall(SYS_futex, pWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace pal::lock_word
