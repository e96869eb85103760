// POSIX side. Failures injected into the layer's calls, for the tests of the
// server's failure paths where the kernel cannot be made to fail on demand.
// IOCP_ECHO_FAULTS holds a comma-separated list of NAME:FIRST[-LAST]:CODE:
// calls FIRST to LAST (counted from 1) of the stand-in NAME fail with CODE as
// the call's own failure would, e.g. "WSARecv:2:10055,_beginthreadex:3:8".
// Unset, every check is one relaxed load. A hold, armed by a test in its own
// process, stops the next call of a stand-in at its hold point until the test
// releases it.
#pragma once

#include <windows.h>

#include <atomic>

namespace pal::fault {

// What is armed: bit kRules once IOCP_ECHO_FAULTS armed any rule (set before
// main), bit kHold while a hold is armed and not yet taken by a call. One word,
// so a stand-in with both a fault check and a hold point tests one load.
extern std::atomic<unsigned> g_nArmed;
constexpr unsigned kRules = 1;
constexpr unsigned kHold = 2;
// Only tests arm anything: cold, so the checks' callers keep a short path.
[[gnu::cold]] DWORD injected_when_armed(const char* pszName);
[[gnu::cold]] void hold_when_armed(const char* pszName);

// The code this call of pszName must fail with, or 0 to go on.
inline DWORD injected(const char* pszName) {
    return (g_nArmed.load(std::memory_order_relaxed) & kRules) != 0 ? injected_when_armed(pszName)
                                                                    : 0;
}

// Holds the next call of pszName that passes its hold point (once armed).
void arm_hold(const char* pszName);
// True once the held call is waiting, within dwMilliseconds.
bool wait_held(DWORD dwMilliseconds);
// Lets the held call go on (at the latest 10 s after it was held).
void release_hold();

// The fault check and then the hold point of a stand-in that has both: the
// code this call of pszName must fail with, or 0 to go on (after a hold).
[[gnu::cold]] DWORD injected_or_held_when_armed(const char* pszName);
inline DWORD injected_or_held(const char* pszName) {
    return g_nArmed.load(std::memory_order_relaxed) != 0 ? injected_or_held_when_armed(pszName) : 0;
}

}  // namespace pal::fault
