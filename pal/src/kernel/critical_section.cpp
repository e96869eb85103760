// POSIX side. Critical sections on one futex word, recursive like Windows.
// LockWord: 0 free, 1 held, 2 held and a thread may be asleep on the word.
// Entering uncontended is one compare-and-swap, leaving one exchange; a
// contended enter spins SpinCount times before it sleeps on the futex.
// OwningThread and RecursionCount are written only by the owner, under the lock.
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <windows.h>

#include "check.h"

namespace pal::critical_section {
namespace {

constexpr DWORD kLive = 0x1e1ec7ed;          // DebugInfo from initialise to delete
constexpr DWORD kDeleted = 0xde1e7ed;        // DebugInfo after delete
constexpr DWORD kSpinFlagBits = 0xFF000000;  // Windows' flag bits; none is implemented

void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

void futex_wait(LONG* pWord, LONG nExpected) {
    syscall(SYS_futex, pWord, FUTEX_WAIT_PRIVATE, nExpected, nullptr, nullptr, 0);
}

void futex_wake_one(LONG* pWord) {
    syscall(SYS_futex, pWord, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

bool try_lock(LPCRITICAL_SECTION pcs) {
    LONG nFree = 0;
    return __atomic_compare_exchange_n(&pcs->LockWord, &nFree, 1, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

void lock_contended(LPCRITICAL_SECTION pcs) {
    for (DWORD i = 0; i < pcs->SpinCount; ++i) {
        if (__atomic_load_n(&pcs->LockWord, __ATOMIC_RELAXED) == 0 && try_lock(pcs)) return;
        cpu_pause();
    }
    // Marking the word 2 before sleeping makes the owner's leave wake a sleeper.
    while (__atomic_exchange_n(&pcs->LockWord, 2, __ATOMIC_ACQUIRE) != 0) {
        futex_wait(&pcs->LockWord, 2);
    }
}

DWORD owner(LPCRITICAL_SECTION pcs) {
    return __atomic_load_n(&pcs->OwningThread, __ATOMIC_RELAXED);
}

void set_owner(LPCRITICAL_SECTION pcs, DWORD dwThreadId) {
    __atomic_store_n(&pcs->OwningThread, dwThreadId, __ATOMIC_RELAXED);
}

void initialise(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount) {
    PAL_CHECK(lpCriticalSection);
    lpCriticalSection->LockWord = 0;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = 0;
    lpCriticalSection->SpinCount = dwSpinCount;
    lpCriticalSection->DebugInfo = kLive;
}

}  // namespace
}  // namespace pal::critical_section

using namespace pal::critical_section;

void InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    initialise(lpCriticalSection, 0);
}

BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection,
                                           DWORD dwSpinCount) {
    if ((dwSpinCount & kSpinFlagBits) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    initialise(lpCriticalSection, dwSpinCount);
    return TRUE;
}

void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    const DWORD dwSelf = GetCurrentThreadId();
    if (owner(lpCriticalSection) == dwSelf) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    if (!try_lock(lpCriticalSection)) lock_contended(lpCriticalSection);
    set_owner(lpCriticalSection, dwSelf);
    lpCriticalSection->RecursionCount = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(owner(lpCriticalSection) == GetCurrentThreadId());
    if (--lpCriticalSection->RecursionCount > 0) return;
    set_owner(lpCriticalSection, 0);
    if (__atomic_exchange_n(&lpCriticalSection->LockWord, 0, __ATOMIC_RELEASE) == 2) {
        futex_wake_one(&lpCriticalSection->LockWord);
    }
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(lpCriticalSection->LockWord == 0);
    lpCriticalSection->DebugInfo = kDeleted;
}
