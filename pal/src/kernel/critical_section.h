// POSIX side. What the critical sections share with the threads: the calling
// thread's id, read by the uncontended enter and leave, and the out-of-line
// paths of critical_section.cpp.
#pragma once

#include <windows.h>

#include "lock_word.h"

namespace pal {
// This thread's GetCurrentThreadId, or kNoThreadId until the thread first
// asks for it (thread.cpp): one load for the uncontended calls.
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
