// POSIX side. A lock on one 32-bit futex word: bit 0 held, bit 1 a thread
// may sleep on it (so 0 free, 1 held, 3 held with sleepers, 2 free while the
// unlock that found sleepers wakes one). Taking it uncontended is one locked
// bit-test-and-set; giving it back is one locked decrement, plus a FUTEX_WAKE
// only when the sleepers bit was set. Critical sections and the socket slots
// are built on it. The uncontended halves, try_lock and unlock, are in
// <pal/kernel32.h> so that the inline critical section calls can use them;
// the contended ones are in lock_word.cpp.
#pragma once

#include <pal/kernel32.h>

#include <cstdint>

namespace pal::lock_word {

inline void lock(std::int32_t* pWord, std::uint32_t nSpins) {
    if (!try_lock(pWord)) lock_contended(pWord, nSpins);
}

}  // namespace pal::lock_word
