// POSIX side. A lock on one 32-bit futex word: 0 free, 1 held, 2 held and a
// thread may sleep on it. Taking it uncontended is one compare-and-swap;
// giving it back is one exchange, plus a FUTEX_WAKE only when the word was 2.
// Critical sections and the socket slots are built on it. The uncontended
// halves, try_lock and unlock, are in <pal/kernel32.h> so that the inline
// critical section calls can use them; the contended ones in lock_word.cpp.
#pragma once

#include <pal/kernel32.h>

#include <cstdint>

namespace pal::lock_word {

inline void lock(std::int32_t* pWord, std::uint32_t nSpins) {
    if (!try_lock(pWord)) lock_contended(pWord, nSpins);
}

}  // namespace pal::lock_word
