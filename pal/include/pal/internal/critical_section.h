// POSIX side, internal to the layer (not part of the Windows contract). The
// uncontended EnterCriticalSection and LeaveCriticalSection, inline because
// the server takes a critical section twice an echo: out of line they cost
// about 34 more user-space instructions per 64-byte echo (684 against 650,
// scripts/bench.sh --instructions). The rest, and the checks that stop
// misuse, are in src/kernel/critical_section.cpp. <pal/kernel32.h> includes
// this last.
#pragma once

#include <pal/internal/lock_word.h>

namespace pal {
// This thread's GetCurrentThreadId, or kNoThreadId until the thread first
// asks for it (src/kernel/thread.cpp): one load for the inline calls.
// kNoThreadId is never an id, so such a thread never matches an owner.
constexpr DWORD kNoThreadId = 0xFFFFFFFFu;
extern __thread DWORD t_dwThreadId;

namespace critical_section {

constexpr DWORD kLive = 0x1e1ec7ed;  // DebugInfo from initialise to delete

// Everything but the first enter of a free section by a thread with an id:
// the checks, recursion, a held section, the thread's first id.
[[gnu::noinline]] void enter_slow(LPCRITICAL_SECTION lpCriticalSection);
// Stops the program with the check that a leave failed.
[[noreturn, gnu::noinline]] void leave_misused(LPCRITICAL_SECTION lpCriticalSection);

}  // namespace critical_section
}  // namespace pal

// LockWord is the futex word lock; OwningThread is written only by the owner
// and read only to compare with the reader's own id (no thread but the owner
// can find its id there); it is atomic because non-owners read it.
// RecursionCount is the owner's alone.
[[gnu::always_inline]] inline void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    const DWORD dwSelf = pal::t_dwThreadId;
    if (__builtin_expect(lpCriticalSection != nullptr &&
                             lpCriticalSection->DebugInfo == pal::critical_section::kLive &&
                             dwSelf != pal::kNoThreadId &&
                             pal::lock_word::try_lock(&lpCriticalSection->LockWord),
                         true)) {
        __atomic_store_n(&lpCriticalSection->OwningThread, dwSelf, __ATOMIC_RELAXED);
        lpCriticalSection->RecursionCount = 1;
        return;
    }
    pal::critical_section::enter_slow(lpCriticalSection);
}

[[gnu::always_inline]] inline void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    if (lpCriticalSection == nullptr ||
        lpCriticalSection->DebugInfo != pal::critical_section::kLive ||
        __atomic_load_n(&lpCriticalSection->OwningThread, __ATOMIC_RELAXED) != pal::t_dwThreadId) {
        pal::critical_section::leave_misused(lpCriticalSection);
    }
    if (__builtin_expect(lpCriticalSection->RecursionCount != 1, false)) {
        --lpCriticalSection->RecursionCount;
        return;
    }
    lpCriticalSection->RecursionCount = 0;
    __atomic_store_n(&lpCriticalSection->OwningThread, 0, __ATOMIC_RELAXED);
    pal::lock_word::unlock(&lpCriticalSection->LockWord);
}
