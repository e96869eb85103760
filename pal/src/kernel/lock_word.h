// POSIX side. A lock on one 32-bit futex word: 0 free, 1 held, 2 held and a
// thread may sleep on it. Taking it uncontended is one compare-and-swap;
// giving it back is one exchange, plus a FUTEX_WAKE only when the word was 2.
// Critical sections and the socket slots are built on it.
#pragma once

#include <cstdint>

namespace pal::lock_word {

inline bool try_lock(std::int32_t* pWord) {
    std::int32_t nFree = 0;
    return __atomic_compare_exchange_n(pWord, &nFree, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Spins up to nSpins times while the word is held, then sleeps on it until
// it is this thread's. Both stay out of line (also under link-time
// optimization), so the uncontended lock and unlock inline small.
[[gnu::noinline]] void lock_contended(std::int32_t* pWord, std::uint32_t nSpins);
[[gnu::noinline]] void wake_one(std::int32_t* pWord);

inline void lock(std::int32_t* pWord, std::uint32_t nSpins) {
    if (!try_lock(pWord)) lock_contended(pWord, nSpins);
}

inline void unlock(std::int32_t* pWord) {
    if (__atomic_exchange_n(pWord, 0, __ATOMIC_RELEASE) == 2) wake_one(pWord);
}

}  // namespace pal::lock_word
