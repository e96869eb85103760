// POSIX side. Failures injected into the layer's calls, for the tests of the
// server's failure paths where the kernel cannot be made to fail on demand.
// IOCP_ECHO_FAULTS holds a comma-separated list of NAME:FIRST[-LAST]:CODE:
// calls FIRST to LAST (counted from 1) of the stand-in NAME fail with CODE as
// the call's own failure would, e.g. "WSARecv:2:10055,_beginthreadex:3:8".
// Unset, every check is one relaxed load.
#pragma once

#include <windows.h>

#include <atomic>

namespace pal::fault {

// Whether IOCP_ECHO_FAULTS armed any rule (set before main).
extern std::atomic<bool> g_bArmed;
DWORD injected_when_armed(const char* pszName);

// The code this call of pszName must fail with, or 0 to go on.
inline DWORD injected(const char* pszName) {
    return g_bArmed.load(std::memory_order_relaxed) ? injected_when_armed(pszName) : 0;
}

}  // namespace pal::fault
