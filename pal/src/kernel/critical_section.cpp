// POSIX side. Critical sections, recursive like Windows, on the layer's futex
// word lock (LockWord, lock_word.h): a contended enter spins SpinCount times
// before it sleeps. OwningThread and RecursionCount are written only by the
// owner, under the lock.
#include <windows.h>

#include "check.h"
#include "lock_word.h"

namespace pal::critical_section {
namespace {

constexpr DWORD kLive = 0x1e1ec7ed;          // DebugInfo from initialise to delete
constexpr DWORD kDeleted = 0xde1e7ed;        // DebugInfo after delete
constexpr DWORD kSpinFlagBits = 0xFF000000;  // Windows' flag bits; none is implemented

DWORD owner(LPCRITICAL_SECTION pcs) {
    return __atomic_load_n(&pcs->OwningThread, __ATOMIC_RELAXED);
}

void set_owner(LPCRITICAL_SECTION pcs, DWORD dwThreadId) {
    __atomic_store_n(&pcs->OwningThread, dwThreadId, __ATOMIC_RELAXED);
}

// The held-by-another-thread half of EnterCriticalSection, out of line so the
// uncontended enter needs no stack frame: it spins, sleeps, then takes over.
[[gnu::noinline]] void enter_contended(LPCRITICAL_SECTION pcs, DWORD dwSelf) {
    pal::lock_word::lock_contended(&pcs->LockWord, pcs->SpinCount);
    set_owner(pcs, dwSelf);
    pcs->RecursionCount = 1;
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
    if (!pal::lock_word::try_lock(&lpCriticalSection->LockWord)) {
        enter_contended(lpCriticalSection, dwSelf);
        return;
    }
    set_owner(lpCriticalSection, dwSelf);
    lpCriticalSection->RecursionCount = 1;
}

void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(owner(lpCriticalSection) == GetCurrentThreadId());
    if (--lpCriticalSection->RecursionCount > 0) return;
    set_owner(lpCriticalSection, 0);
    pal::lock_word::unlock(&lpCriticalSection->LockWord);
}

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(lpCriticalSection->LockWord == 0);
    lpCriticalSection->DebugInfo = kDeleted;
}
