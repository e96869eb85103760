// POSIX side. Critical sections, recursive like Windows, on the layer's futex
// word lock (LockWord, <pal/internal/lock_word.h>): a contended enter spins
// SpinCount times before it sleeps. OwningThread and RecursionCount are
// written only by the owner, under the lock. The uncontended enter and leave
// are inline in <pal/internal/critical_section.h>; here are the rest and the
// checks that stop misuse.
#include <windows.h>

#include "check.h"

namespace pal::critical_section {
namespace {

constexpr DWORD kDeleted = 0xde1e7ed;        // DebugInfo after delete
constexpr DWORD kSpinFlagBits = 0xFF000000;  // Windows' flag bits; none is implemented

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

void pal::critical_section::enter_slow(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    const DWORD dwSelf = GetCurrentThreadId();
    if (owner(lpCriticalSection) == dwSelf) {
        ++lpCriticalSection->RecursionCount;
        return;
    }
    pal::lock_word::lock(&lpCriticalSection->LockWord, lpCriticalSection->SpinCount);
    set_owner(lpCriticalSection, dwSelf);
    lpCriticalSection->RecursionCount = 1;
}

void pal::critical_section::leave_misused(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(owner(lpCriticalSection) == GetCurrentThreadId());
    // Both held at a second look only if another thread initialised or
    // deleted the section meanwhile.
    pal::check_failed("the section changed during the leave", __FILE__, __LINE__);
}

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

void DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
    PAL_CHECK(lpCriticalSection && lpCriticalSection->DebugInfo == kLive);
    PAL_CHECK(lpCriticalSection->LockWord == 0);
    lpCriticalSection->DebugInfo = kDeleted;
}
