// POSIX side. Critical sections, recursive like Windows, on the layer's futex
// word lock (LockWord, lock_word.h): a contended enter spins SpinCount times
// before it sleeps. OwningThread and RecursionCount are written only by the
// owner, under the lock. The uncontended enter and leave come first; then
// the rest and the checks that stop misuse.
#include "critical_section.h"

#include "check.h"

// The server takes a critical section twice an echo. Marked always_inline,
// the uncontended enter and leave are inlined into it by the link-time
// optimizer (about 22 of the 30 user-space instructions that the calls cost
// per 64-byte echo, scripts/bench.sh --instructions); in a build without it
// they stay ordinary calls, which is what GCC's warning says.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wattributes"

// LockWord is the futex word lock; OwningThread is written only by the owner
// and read only to compare with the reader's own id (no thread but the owner
// can find its id there); it is atomic because non-owners read it.
// RecursionCount is the owner's alone.
[[gnu::always_inline]] void EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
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

[[gnu::always_inline]] void LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection) {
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

#pragma GCC diagnostic pop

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
