// POSIX side. A lock
// on one 32-bit futex word, the whole algorithm: bit 0 is set while the lock
// is held, bit 1 while a thread may sleep on it (so 0 free, 1 held, 3 held
// with sleepers, 2 free while the unlock that found sleepers wakes one).
// Taking it uncontended is one locked bit-test-and-set; giving it back is one
// locked decrement, plus a FUTEX_WAKE only when the sleepers bit was set.
// Critical sections and the socket slots are built on it. The uncontended
// halves are inline; the contended ones are in lock_word.cpp.
#pragma once

#include <cstdint>

namespace pal::lock_word {

constexpr std::int32_t kHeld = 1;
constexpr std::int32_t kSleepers = 2;

// Spins up to nSpins times while the word is held, then sleeps on it until
// it is this thread's. Both stay out of line (also under link-time
// optimization), so the uncontended lock and unlock inline small.
[[gnu::noinline]] void lock_contended(std::int32_t* pWord, std::uint32_t nSpins);
// The word was kSleepers after the unlock: wakes one sleeper.
[[gnu::noinline]] void unlock_contended(std::int32_t* pWord);

// One locked bit-test-and-set: a held word is left as it was, a free one is
// this thread's, marked for sleepers still if it was.
inline bool try_lock(std::int32_t* pWord) {
    return (__atomic_fetch_or(pWord, kHeld, __ATOMIC_ACQUIRE) & kHeld) == 0;
}

inline void lock(std::int32_t* pWord, std::uint32_t nSpins) {
    if (!try_lock(pWord)) lock_contended(pWord, nSpins);
}

// One locked decrement clears the held bit; what is left is the sleepers bit.
inline void unlock(std::int32_t* pWord) {
    if (__atomic_sub_fetch(pWord, kHeld, __ATOMIC_RELEASE) != 0) unlock_contended(pWord);
}

}  // namespace pal::lock_word
